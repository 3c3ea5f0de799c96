// The downloader's resume rules against a loopback host that misbehaves: a resumed answer that does not
// continue the part, a refused range that does not prove the part whole, a body without a length, a body
// that breaks off, a transfer that stalls.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "catalogue/download.h"
#include "fakes/fake_http_server.h"
#include "recording_event_sink.h"
#include "test_support.h"

namespace murmelo {
namespace {

namespace fs = std::filesystem;
using testing::FakeHttpServer;
using testing::http_response;
using testing::HttpConnection;
using testing::HttpRequest;
using testing::read_file;
using testing::RecordingEventSink;
using testing::TempDir;
using testing::write_file;
using ::testing::HasSubstr;

const std::string kBody = std::string(3000, 'a') + std::string(3000, 'b');

struct Fetch {
  TempDir dir;
  fs::path destination = dir.path() / "voice_styles" / "M1.json";
  fs::path part = dir.path() / "voice_styles" / "M1.part";
  std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();
  DownloadContext context{events, CancelFlag()};
  uint64_t overall_done = 0;

  Fetch() { fs::create_directories(destination.parent_path()); }

  // No digest, as the voice files and the Cohere archive have none.
  Status run(const std::string& url, net::TransferLimits limits = {}) {
    net::HttpClient http = net::HttpClient::build(limits, "murmelo-test").value();
    DownloadJob job{"TtsSupertonic", destination, "", 1, 16, kBody.size(), &context, &http,
                    ModelFileSpec{"voice_styles/M1.json", url, kBody.size(), std::nullopt}, &overall_done};
    return download_file(job);
  }
};

std::string range_of(const HttpRequest& req) { return req.header("range").value_or(""); }

TEST(DownloadRules, ResumeThatDoesNotContinueThePartStartsAgain) {
  // Answers every Range with the file from byte 100, whatever was asked.
  FakeHttpServer host([](const HttpRequest& req, HttpConnection& c) {
    if (req.header("range")) {
      c.send(http_response(206, "Partial Content", kBody.substr(100),
                           {"Content-Range: bytes 100-5999/6000"}));
    } else {
      c.send(http_response(200, "OK", kBody));
    }
  });
  Fetch f;
  write_file(f.part, kBody.substr(0, 2000));
  ASSERT_TRUE(f.run(host.url("/M1.json")));
  EXPECT_EQ(read_file(f.destination), kBody);
  const auto requests = host.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(range_of(requests[0]), "bytes=2000-");
  EXPECT_EQ(range_of(requests[1]), "");
}

TEST(DownloadRules, RefusedRangeCountsAsCompleteOnlyAtTheFullLength) {
  struct Case {
    std::string name;
    std::vector<std::string> fields;  // of the 416 answer
    size_t part_size;
    bool taken_as_complete;
  } cases[] = {
      {"named length equals the part", {"Content-Range: bytes */6000"}, 6000, true},
      {"named length differs", {"Content-Range: bytes */7000"}, 6000, false},
      {"no length named, part of the row's size", {}, 6000, true},
      {"no length named, part of another size", {}, 6010, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer host([&](const HttpRequest& req, HttpConnection& conn) {
      if (req.header("range")) {
        conn.send(http_response(416, "Range Not Satisfiable", "", c.fields));
      } else {
        conn.send(http_response(200, "OK", kBody));
      }
    });
    Fetch f;
    const std::string held = c.part_size == 6000 ? kBody : kBody + std::string(10, 'x');
    write_file(f.part, held);
    ASSERT_TRUE(f.run(host.url("/M1.json")));
    EXPECT_EQ(host.requests().size(), c.taken_as_complete ? 1u : 2u);
    EXPECT_EQ(read_file(f.destination), c.taken_as_complete ? held : kBody);
    EXPECT_FALSE(fs::exists(f.part));
  }
}

TEST(DownloadRules, NoLengthBrokenBodyAndStall) {
  std::atomic<int> mode{0};
  FakeHttpServer host([&](const HttpRequest&, HttpConnection& c) {
    switch (mode.load()) {
      case 0:  // no length: the body ends with the connection
        c.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(600 * 1024, 'n'));
        break;
      case 1:  // promises more than it sends
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 9000\r\nConnection: close\r\n\r\n" + kBody);
        break;
      default:  // sends a little, then nothing
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 9000\r\nConnection: close\r\n\r\nabc");
        c.stall();
    }
  });
  {
    Fetch f;
    ASSERT_TRUE(f.run(host.url("/M1.json")));
    const auto events = f.events->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[0].payload["bytes_total"].is_null());
    EXPECT_TRUE(events[1].payload["bytes_total"].is_null());
  }
  {
    mode = 1;
    Fetch f;
    const Status s = f.run(host.url("/M1.json"));
    ASSERT_FALSE(s);
    EXPECT_EQ(read_file(f.part), kBody) << "what arrived stays for the next attempt";
    EXPECT_FALSE(inflight_progress_get("TtsSupertonic"));
    EXPECT_TRUE(inflight_path_insert(f.destination));
    inflight_path_remove(f.destination);
  }
  {
    mode = 2;
    Fetch f;
    net::TransferLimits quick;
    quick.low_speed_bytes_per_s = 1;
    quick.low_speed_time_s = 1;
    const Status s = f.run(host.url("/M1.json"), quick);
    ASSERT_FALSE(s);
    EXPECT_EQ(read_file(f.part), "abc");
  }
}

}  // namespace
}  // namespace murmelo
