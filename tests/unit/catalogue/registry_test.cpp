/*
 * Checks the bookkeeping around downloads: progress entries keyed by name, a set of claimed
 * destination paths, and the progress event sent to listeners. Entries and paths can be set and
 * removed by hand, while the guards undo a registration when their scope ends. Both registries
 * outlive a test, so each test leaves its keys and paths removed.
 */
#include "catalogue/registry.h"

#include <gtest/gtest.h>

#include "recording_event_sink.h"

namespace murmelo {
namespace {

TEST(DownloadRegistries, ProgressEntriesAreSetReplacedAndRemovedByKey) {
  EXPECT_FALSE(inflight_progress_get("RegistryTestKey"));
  inflight_progress_set("RegistryTestKey", "a.onnx", 1, 10);
  // The second set replaces the whole entry: the earlier total of 10 is not merged in, so
  // bytes_total comes out as null.
  inflight_progress_set("RegistryTestKey", "b.onnx", 5, std::nullopt);
  const auto entry = inflight_progress_get("RegistryTestKey");
  ASSERT_TRUE(entry);
  EXPECT_EQ(*entry, (DownloadProgress{"RegistryTestKey", "b.onnx", 5, std::nullopt}));
  EXPECT_EQ(to_json(*entry).dump(),
            R"({"model":"RegistryTestKey","file_name":"b.onnx","bytes_downloaded":5,"bytes_total":null})");
  {
    ProgressGuard guard("RegistryTestKey");
  }
  EXPECT_FALSE(inflight_progress_get("RegistryTestKey"));
  inflight_progress_remove("RegistryTestKey");  // absent: nothing happens
}

TEST(DownloadRegistries, DestinationsAreComparedAsPaths) {
  const std::filesystem::path p = "/tmp/registry-test/models/x/encoder.onnx";
  {
    auto guard = InflightGuard::claim(p);
    ASSERT_TRUE(guard);
    EXPECT_FALSE(InflightGuard::claim("/tmp/registry-test//models/x/encoder.onnx"));
    EXPECT_TRUE(InflightGuard::claim("/tmp/registry-test/models/x/decoder.onnx"));
    // Moving carries the claim along, so the insert below is still refused; the path becomes free
    // when this block ends.
    auto moved = std::move(*guard);
    EXPECT_FALSE(inflight_path_insert(p));
  }
  EXPECT_TRUE(inflight_path_insert(p));
  inflight_path_remove(p);
  inflight_path_remove(p);
}

TEST(DownloadRegistries, ProgressEventCarriesEveryKey) {
  testing::RecordingEventSink sink;
  ModelProgress p{"ParakeetEn", 2, 4, "decoder.int8.onnx", 7, std::nullopt, 683671559, 694167552, ""};
  ASSERT_TRUE(emit_model_progress(sink, p));
  const auto events = sink.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "model://progress");
  EXPECT_EQ(to_json(p).dump(),
            R"({"model":"ParakeetEn","file_index":2,"file_total":4,"file_name":"decoder.int8.onnx",)"
            R"("bytes_downloaded":7,"bytes_total":null,"overall_bytes":683671559,"overall_total":694167552,)"
            R"("phase":""})");
  // Parsed objects compare by key, so key order counts only in the dump above.
  EXPECT_EQ(events[0].payload, nlohmann::json::parse(to_json(p).dump()));
}

}  // namespace
}  // namespace murmelo
