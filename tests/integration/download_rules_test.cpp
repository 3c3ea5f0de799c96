// The downloader's rules against a loopback host that misbehaves: a resumed answer that does not continue
// the part, a refused range that does not prove the part whole, answers that are not the file, bodies of
// the wrong length or without end, a body that breaks off, transfers that stall or trickle, a cancel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "catalogue/download.h"
#include "catalogue/published_digest.h"
#include "fakes/fake_http_server.h"
#include "integration/stalled_host.h"
#include "recording_event_sink.h"
#include "test_support.h"

namespace murmelo {
namespace {

namespace fs = std::filesystem;
using testing::FakeHttpServer;
using ::testing::HasSubstr;
using testing::http_response;
using testing::HttpConnection;
using testing::HttpRequest;
using testing::read_file;
using testing::RecordingEventSink;
using testing::TempDir;
using testing::write_file;

// Most tests script a loopback host with a handler, let a Fetch drive one blocking download
// against it, and judge the returned status, the destination and the part file left beside it.
// Planting a part beforehand makes the downloader ask for a range, and the recorded requests then
// show whether it resumed or began again. The cancel tests add a second thread that cancels by
// model name while the first is blocked. The shared body is 6000 bytes with unlike halves, so the
// second half stored as the first would show.
const std::string kBody = std::string(3000, 'a') + std::string(3000, 'b');

// Members initialise in declaration order: both paths need `dir`, and `context` needs `events`, so
// those must stay first. A new Fetch has its own folder, which keeps one case's part away from the
// next.
struct Fetch {
  TempDir dir;
  fs::path destination = dir.path() / "voice_styles" / "M1.json";
  fs::path part = dir.path() / "voice_styles" / "M1.part";
  std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();
  catalogue::DownloadContext context{events, core::CancelFlag()};
  uint64_t overall_done = 0;

  // The folder must exist before a test plants a part in it, which happens ahead of run.
  Fetch() { fs::create_directories(destination.parent_path()); }

  // No digest, as the voice files and the Cohere archive have none; the voice rows' sizes are exact.
  core::Status run(const std::string& url, net::TransferLimits limits = {}, bool exact_size = true) {
    net::HttpClient http = net::HttpClient::build(limits, "murmelo-test").value();
    // The job keeps addresses of the context, the client and the counter, which all outlive this
    // blocking call. With `exact_size` false the row's 6000 bytes are only nominal, so a body of
    // another length can still succeed.
    catalogue::DownloadJob job{
        "TtsSupertonic",
        destination,
        "",
        1,
        16,
        kBody.size(),
        &context,
        &http,
        catalogue::ModelFileSpec{"voice_styles/M1.json", url, kBody.size(), std::nullopt, exact_size},
        &overall_done};
    return catalogue::download_file(job);
  }
};

// Sends two bytes a second of a body that claims to be large, for half a minute or until the client goes.
void trickle(HttpConnection& c) {
  if (!c.send("HTTP/1.1 200 OK\r\nContent-Length: 6000\r\nConnection: close\r\n\r\n")) return;
  // At most 30 rounds of two bytes, 60 of the promised 6000, so the transfer can never complete by
  // itself.
  for (int i = 0; i < 30 && c.send("ab"); ++i) {
    if (!c.pause(1000)) return;
  }
}

// An empty result means the request had no Range, which is how a test recognises a request for the
// whole file.
std::string range_of(const HttpRequest& req) { return req.header("range").value_or(""); }

TEST(DownloadRules, ResumeThatDoesNotContinueThePartStartsAgain) {
  // Answers every Range with the file from byte 100, whatever was asked.
  FakeHttpServer host([](const HttpRequest& req, HttpConnection& c) {
    if (req.header("range")) {
      // The answer is consistent in itself, 5900 bytes from offset 100, but the part ends at 2000.
      // Appending it would give 7900 bytes with a repeated stretch.
      c.send(
          http_response(206, "Partial Content", kBody.substr(100), {"Content-Range: bytes 100-5999/6000"}));
    } else {
      c.send(http_response(200, "OK", kBody));
    }
  });
  Fetch f;
  write_file(f.part, kBody.substr(0, 2000));
  ASSERT_TRUE(f.run(host.url("/M1.json")));
  EXPECT_EQ(read_file(f.destination), kBody);
  const auto requests = host.requests();
  // Both requests come from a single run: the downloader drops the unusable answer and asks again
  // without a Range before it returns.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(range_of(requests[0]), "bytes=2000-");
  EXPECT_EQ(range_of(requests[1]), "");
}

// A 416 may only mean that the part already reaches the end. The length named in the answer
// decides when there is one, otherwise the row's 6000 does; failing both, the file is fetched
// afresh.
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
    // The 6010-byte part is the true body plus ten stray bytes, so keeping it would put a damaged
    // file in place.
    const std::string held = c.part_size == 6000 ? kBody : kBody + std::string(10, 'x');
    write_file(f.part, held);
    ASSERT_TRUE(f.run(host.url("/M1.json")));
    // In the case where the named length is 7000 the part already equals the body, so the content
    // check below passes either way. Only the second request shows that the part was not accepted.
    EXPECT_EQ(host.requests().size(), c.taken_as_complete ? 1u : 2u);
    EXPECT_EQ(read_file(f.destination), c.taken_as_complete ? held : kBody);
    EXPECT_FALSE(fs::exists(f.part));
  }
}

TEST(DownloadRules, NoLengthBrokenBodyAndStall) {
  // Atomic because the handler reads it on the host's side while the test's thread is blocked in
  // run or sets the next mode.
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
        // Keeps the connection open. Closing it would repeat the broken body of mode 1 instead of
        // leaving the low-speed limit to end the transfer.
        c.stall();
    }
  });
  {
    Fetch f;
    // The 614400 bytes are far more than the row's 6000, and are accepted because the size is
    // passed as nominal.
    ASSERT_TRUE(f.run(host.url("/M1.json"), {}, false));
    const auto events = f.events->events();
    ASSERT_EQ(events.size(), 2u);
    // The nominal 6000 must not be reported as the total when the host named no length.
    EXPECT_TRUE(events[0].payload["bytes_total"].is_null());
    EXPECT_TRUE(events[1].payload["bytes_total"].is_null());
  }
  {
    mode = 1;
    Fetch f;
    const core::Status s = f.run(host.url("/M1.json"), {}, false);
    ASSERT_FALSE(s);
    EXPECT_EQ(read_file(f.part), kBody) << "what arrived stays for the next attempt";
    EXPECT_FALSE(catalogue::inflight_progress_get("TtsSupertonic"));
    // The insert succeeds only if the failed run gave up its claim on the path. The test's own
    // claim is then removed again, so none is left behind.
    EXPECT_TRUE(catalogue::inflight_path_insert(f.destination));
    catalogue::inflight_path_remove(f.destination);
  }
  {
    mode = 2;
    Fetch f;
    net::TransferLimits quick;
    // One byte a second over one second: after "abc" the silence falls below this, so the run
    // fails quickly.
    quick.low_speed_bytes_per_s = 1;
    quick.low_speed_time_s = 1;
    const core::Status s = f.run(host.url("/M1.json"), quick, false);
    ASSERT_FALSE(s);
    EXPECT_EQ(read_file(f.part), "abc");
  }
}

TEST(DownloadRules, AnswersThatAreNotTheFileAreNeverPutInPlace) {
  const std::string no_length = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
  struct Case {
    std::string name;
    // Empty means that no part is planted, so the request goes out without a Range.
    std::string part;  // left by an earlier attempt
    std::function<void(HttpConnection&)> answer;
  } cases[] = {
      {"no content", "", [](HttpConnection& c) { c.send(http_response(204, "No Content", "")); }},
      {"redirect without Location", "",
       [](HttpConnection& c) { c.send(http_response(301, "Moved Permanently", kBody)); }},
      {"redirect to a data address", "",
       [](HttpConnection& c) { c.send(http_response(302, "Found", "", {"Location: data:text/plain,abc"})); }},
      {"partial answer to a request for the whole file", "",
       [](HttpConnection& c) {
         c.send(http_response(206, "Partial Content", kBody.substr(3000),
                              {"Content-Range: bytes 3000-5999/6000"}));
       }},
      {"resumed answer from byte 0 that claims the asked range", kBody.substr(0, 2000),
       [&](HttpConnection& c) {
         // The header fits the 2000-byte part, but 6000 bytes follow instead of 4000. With no
         // Content-Length only counting reveals it: 2000 + 6000 would make 8000.
         c.send(
             "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 2000-5999/6000\r\nConnection: "
             "close\r\n\r\n" +
             kBody);
       }},
      {"short Content-Length", "",
       [](HttpConnection& c) { c.send(http_response(200, "OK", kBody.substr(0, 3000))); }},
      {"longer Content-Length", "",
       [](HttpConnection& c) { c.send(http_response(200, "OK", kBody + "tail")); }},
      {"closed at half without a length", "",
       [&](HttpConnection& c) { c.send(no_length + kBody.substr(0, 3000)); }},
      {"a web page of the wrong size", "",
       [](HttpConnection& c) {
         c.send(http_response(200, "OK", "<html><body>Sign in to continue</body></html>",
                              {"Content-Type: text/html"}));
       }},
      {"endless body", "",
       [&](HttpConnection& c) {
         if (!c.send(no_length)) return;
         const std::string piece(64 * 1024, 'z');
         // The first piece alone exceeds 6000 bytes. The loop normally ends when the client hangs
         // up and send fails; the count merely bounds it.
         for (int i = 0; i < 100'000 && c.send(piece); ++i) {
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer host([&](const HttpRequest&, HttpConnection& conn) { c.answer(conn); });
    Fetch f;
    if (!c.part.empty()) write_file(f.part, c.part);
    const core::Status s = f.run(host.url("/M1.json"));
    EXPECT_FALSE(s);
    EXPECT_FALSE(fs::exists(f.destination));
    // A part may remain or be gone after a failure, but one longer than the body could never be
    // resumed to the right length.
    if (fs::exists(f.part)) {
      EXPECT_LE(fs::file_size(f.part), kBody.size()) << "never more than the file";
    }
  }
}

TEST(DownloadRules, APresentFileOfAnotherSizeIsNotInPlace) {
  TempDir dir;
  const catalogue::ModelFileSpec exact{"voice_styles/M1.json", "http://127.0.0.1:9/M1.json", 4, std::nullopt,
                                       true};
  // Same size of 4 as the row above, but nominal: the three bytes of "short" fail the exact row
  // and pass this one.
  const catalogue::ModelFileSpec nominal{"tokens.txt", "http://127.0.0.1:9/tokens.txt", 4, std::nullopt,
                                         false};
  write_file(dir.path() / "short", "abc");
  write_file(dir.path() / "whole", "abcd");
  EXPECT_FALSE(catalogue::download_in_place(dir.path() / "short", exact));
  EXPECT_TRUE(catalogue::download_in_place(dir.path() / "whole", exact));
  EXPECT_FALSE(catalogue::download_in_place(dir.path(), exact)) << "a folder is not the file";
  EXPECT_TRUE(catalogue::download_in_place(dir.path() / "short", nominal))
      << "nominal sizes are never compared";
  // A nominal size waives the comparison, not the need for a file.
  EXPECT_FALSE(catalogue::download_in_place(dir.path() / "absent", nominal));
}

TEST(DownloadRules, ATrickleEndsAtTheLowSpeedFloor) {
  FakeHttpServer host([](const HttpRequest&, HttpConnection& c) { trickle(c); });
  Fetch f;
  net::TransferLimits quick;  // the default floor, over a short window
  // Only the window is shortened. Bytes keep arriving each second, so a check for silence would
  // not fire; the rate of two bytes a second has to be measured against the floor.
  quick.low_speed_time_s = 2;
  const core::Status s = f.run(host.url("/M1.json"), quick);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().to_string(), HasSubstr("too slow"));
  EXPECT_FALSE(fs::exists(f.destination));
  EXPECT_TRUE(fs::exists(f.part)) << "a stalled transfer keeps what arrived for the next attempt";
}

TEST(DownloadRules, CancelEndsAStalledDownloadAndReleasesTheDestination) {
  // The head, then nothing: only a check that runs without data can notice the cancel.
  testing::StalledHost host;
  Fetch f;
  // Registers the flag under the model's name, and must come before the canceller starts, or the
  // cancel could find nothing under that name.
  const catalogue::DownloadCancelEntry entry("TtsSupertonic", f.context.cancel);
  std::thread canceller = host.cancel_when_asked("TtsSupertonic");
  net::TransferLimits patient;  // the floor alone would take far longer than the test
  patient.low_speed_time_s = 600;
  const core::Status s = f.run(host.server.url("/M1.json"), patient);
  // Joined before the assertions, because a failed ASSERT returns at once and destroying a
  // joinable thread terminates the whole test program.
  canceller.join();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(), "download cancelled");
  EXPECT_TRUE(catalogue::inflight_path_insert(f.destination)) << "the destination is free again";
  catalogue::inflight_path_remove(f.destination);
  // With no entry under the name there is nothing to cancel, and the call reports that.
  EXPECT_FALSE(catalogue::cancel_download("NothingRuns"));
}

// The look-up of a file's published digest comes before its download: a cancel ends it the same way, also
// while the host sends nothing.
TEST(DownloadRules, CancelEndsAStalledDigestLookUp) {
  testing::StalledHost host;
  core::CancelFlag cancel;
  const catalogue::DownloadCancelEntry entry("LlmQwen3", cancel);
  std::thread canceller = host.cancel_when_asked("LlmQwen3");
  net::TransferLimits patient;
  patient.low_speed_time_s = 600;
  core::Result<net::HttpClient> client = net::HttpClient::build(patient, "");
  ASSERT_TRUE(client) << client.error().to_string();
  const catalogue::DigestListing listing{catalogue::DigestListing::Kind::ModelTree,
                                         host.server.url("/api/models/o/r/tree/main"), "model.gguf"};
  // No Fetch or download job is involved here: the look-up is handed the same flag that `entry`
  // registered, so cancelling by name reaches it too.
  const core::Result<std::string> digest = catalogue::published_sha256(*client, listing, "the brain", cancel);
  canceller.join();
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error().to_string(), "download cancelled");
}

}  // namespace
}  // namespace murmelo
