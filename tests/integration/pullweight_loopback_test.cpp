// The pullweight install run against a scripted server on 127.0.0.1, through the loopback harness: the same
// run and download code as the tool, with test rows in place of the catalogue and 2-second stall limits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/sha256.h"
#include "fakes/fake_http_server.h"
#include "integration/run_program.h"
#include "test_support.h"

namespace murmelo {
namespace {

namespace fs = std::filesystem;
using testing::FakeHttpServer;
using ::testing::HasSubstr;
using testing::http_response;
using testing::HttpConnection;
using testing::HttpRequest;
using testing::ProgramRun;
using testing::ScopedEnv;
using ::testing::StartsWith;
using testing::TempDir;

const fs::path kHarness = fs::path(MURMELO_BIN_DIR) / "pullweight_loopback";

// One line of the catalogue file handed to the harness, its fields separated by tabs.
struct Row {
  std::string name;
  std::string url;
  std::string sha256;  // "-" for none
  // A nominal size, not the exact one: the bodies served for the default of 1000 range from
  // nothing to 1500 bytes. It also sets how much a response may bring.
  uint64_t size = 1000;
};

// Fills the body with a pattern that repeats every 53 bytes. The pieces sent below are 100 or 300
// bytes long, no multiple of 53, so a lost or swapped piece changes the content. A shorter body is
// a prefix of a longer one with the same seed.
std::string body_of(size_t length, char seed) {
  std::string body(length, '\0');
  for (size_t i = 0; i < length; ++i) body[i] = static_cast<char>(seed + i % 53);
  return body;
}

// Sends the body in chunks of up to 300 bytes, each after its length in hexadecimal: 1500 bytes
// make five chunks headed "12c". The empty chunk at the end marks the body as complete.
std::string chunked_response(std::string_view body) {
  std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  for (size_t at = 0; at < body.size(); at += 300) {
    const std::string_view piece = body.substr(at, 300);
    out += fmt::format("{:x}\r\n", piece.size()) + std::string(piece) + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// Neither a length nor chunks: the body ends where the connection closes.
std::string close_delimited_response(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(body);
}

class PullweightLoopback : public ::testing::Test {
 protected:
  // Runs the harness for WhisperTurbo with `rows` as its catalogue.
  ProgramRun pullweight(const std::vector<Row>& rows) {
    const fs::path rows_file = scratch_.path() / "rows.tsv";
    std::ofstream out(rows_file, std::ios::trunc);
    for (const Row& r : rows) out << r.name << '\t' << r.url << '\t' << r.size << '\t' << r.sha256 << '\n';
    // Closed before the program starts, so the rows have left the stream's buffer when the harness
    // reads them.
    out.close();
    // The variables are set in this process for the child to inherit, and last until the function
    // returns.
    ScopedEnv home("MURMELO_HOME", home_->path().string());
    ScopedEnv catalogue("MURMELO_TEST_CATALOGUE", rows_file.string());
    // A proxy set on the developer's machine would draw the loopback requests away from the test
    // server, so these variables are unset for as long as the program runs.
    std::vector<std::unique_ptr<ScopedEnv>> no_proxy;
    for (const char* name :
         {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      no_proxy.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
    return testing::run_program(kHarness, {"whisper"});
  }

  // Worked out on each call, so it follows fresh_home to the new data home.
  fs::path folder() const { return home_->path() / "models" / "whisper-turbo-int8"; }

  // Starts over with an empty data home.
  void fresh_home() { home_ = std::make_unique<TempDir>(); }

  // What the model folder holds; nothing when a failed run took the folder it made back.
  std::vector<std::string> folder_entries() const {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code a missing folder gives an empty list instead of an exception.
    for (fs::directory_iterator it(folder(), ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    // Directory order is unspecified, so the names are sorted before they are compared with a
    // fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Held by pointer so that fresh_home can exchange it. Within one test the runs share it, and a
  // later run finds what an earlier one left.
  std::unique_ptr<TempDir> home_ = std::make_unique<TempDir>();
  TempDir scratch_;
};

// Each of the three rows gets its body with a different framing: a stated length, chunks, and the
// end of the connection.
TEST_F(PullweightLoopback, InstallsEveryRowVerifiedAndReportsTheBundle) {
  const std::string encoder = body_of(1000, 'a');
  const std::string decoder = body_of(1500, 'b');
  const std::string tokens = body_of(700, 'c');
  FakeHttpServer server([&](const HttpRequest& request, HttpConnection& c) {
    if (request.target == "/enc") c.send(http_response(200, "OK", encoder));  // one chunk: one line, at 100
    if (request.target == "/dec") c.send(chunked_response(decoder));          // no stated length: no lines
    if (request.target == "/tok") c.send(close_delimited_response(tokens));
  });
  // A leftover temporary file is overwritten from its first byte; a short file under the final name is
  // replaced.
  testing::write_file(folder() / "turbo-encoder.int8.part", std::string(5000, 'x'));
  testing::write_file(folder() / "turbo-decoder.int8.onnx", "short");
  // An upper-case digest must be accepted too, so the comparison has to ignore case.
  std::string upper_digest = core::sha256_hex(tokens);
  // toupper is undefined for negative values, hence the detour through unsigned char.
  for (char& ch : upper_digest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  const ProgramRun run = pullweight({
      {"turbo-encoder.int8.onnx", server.url("/enc"), core::sha256_hex(encoder)},
      {"turbo-decoder.int8.onnx", server.url("/dec"), core::sha256_hex(decoder)},
      {"turbo-tokens.txt", server.url("/tok"), upper_digest},
  });

  EXPECT_EQ(run.exit_code, 0) << run.err;
  // Three rows of a nominal 1000 bytes come to 3000 bytes, which is shown as 0 MB.
  EXPECT_EQ(run.out,
            "pullweight: WhisperTurbo — 3 files, ~0 MB\n"
            "  [1/3] turbo-encoder.int8.onnx\n"
            "  [2/3] turbo-decoder.int8.onnx\n"
            "  [3/3] turbo-tokens.txt\n"
            "\n"
            "pullweight: WhisperTurbo installed at " +
                core::path_text(folder()) + "\n");
  EXPECT_EQ(run.err, "  turbo-encoder.int8.onnx: 100%\n");
  // The full list also shows that no temporary file is left, neither the one planted above nor a
  // new one.
  EXPECT_EQ(folder_entries(), (std::vector<std::string>{"turbo-decoder.int8.onnx", "turbo-encoder.int8.onnx",
                                                        "turbo-tokens.txt"}));
  // The leftover was 5000 bytes long and the new body has 1000, so a file that was not truncated
  // would still show its old tail here.
  EXPECT_EQ(testing::read_file(folder() / "turbo-encoder.int8.onnx"), encoder);
  EXPECT_EQ(testing::read_file(folder() / "turbo-decoder.int8.onnx"), decoder);
  EXPECT_EQ(testing::read_file(folder() / "turbo-tokens.txt"), tokens);

  const std::vector<HttpRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const HttpRequest& r : requests) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.header("user-agent"), "murmelo-pullweight");
    EXPECT_EQ(r.header("accept"), "*/*");
    EXPECT_EQ(r.header("accept-encoding"), std::nullopt);
    // Even the row with a leftover temporary file is asked for from the start; the run does not
    // try to resume it.
    EXPECT_EQ(r.header("range"), std::nullopt);
  }

  // Everything is in place now: a second run stops at once.
  const ProgramRun again = pullweight({});
  EXPECT_EQ(again.out, "WhisperTurbo is already installed\n");
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(PullweightLoopback, ProgressLinesFollowTheBodyAsItArrives) {
  const std::string body = body_of(1000, 'p');
  FakeHttpServer server([&](const HttpRequest&, HttpConnection& c) {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n");
    for (size_t at = 0; at < body.size(); at += 100) {
      c.send(std::string_view(body).substr(at, 100));
      // The pauses spread the ten pieces over about 200 ms, so the client is likely to receive
      // them in several deliveries.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const ProgramRun run = pullweight({{"turbo-tokens.txt", server.url("/t"), core::sha256_hex(body)}});
  EXPECT_THAT(run.err, StartsWith("  turbo-tokens.txt: "));

  // Pieces of 100 bytes each cross the 50-byte step, however the client groups them: one line per
  // delivery, at received / 10 percent, rising, the last one at 100.
  std::vector<int> percents;
  // One file does not complete the bundle, so an error report follows the progress lines and is
  // cut off here.
  std::istringstream lines(run.err.substr(0, run.err.find("Error:")));
  for (std::string line; std::getline(lines, line);) {
    ASSERT_TRUE(line.starts_with("  turbo-tokens.txt: ") && line.ends_with("%")) << line;
    // The text before the number is 20 characters long: two spaces, the 16 of the file name, a
    // colon and a space. stoi stops at the percent sign.
    percents.push_back(std::stoi(line.substr(20)));
  }
  ASSERT_FALSE(percents.empty());
  // Ten pieces give at most ten deliveries, and fewer when the client receives several at once.
  EXPECT_LE(percents.size(), 10u);
  for (size_t i = 0; i < percents.size(); ++i) {
    EXPECT_EQ(percents[i] % 10, 0);
    if (i > 0) {
      EXPECT_GT(percents[i], percents[i - 1]);
    }
  }
  EXPECT_EQ(percents.back(), 100);
  EXPECT_EQ(testing::read_file(folder() / "turbo-tokens.txt"), body);
}

TEST_F(PullweightLoopback, RefusedStatusesEndTheRunWithoutTouchingTheFolder) {
  // The last field is the status as the report shows it. In the reason phrase a tab, a quote and a
  // byte outside ASCII come out escaped, and an empty phrase leaves the space after the code.
  struct Case {
    int code;
    std::string reason;
    std::string shown;
  };
  for (const Case& c : {
           Case{404, "Not Found", "client error (404 Not Found)"},
           Case{403, "Nope", "client error (403 Nope)"},
           Case{410, "", "client error (410 )"},
           Case{451, "odd\t\"phrase\"\xE9", "client error (451 odd\\t\\\"phrase\\\"\\xe9)"},
           Case{503, "Service Unavailable", "server error (503 Service Unavailable)"},
           Case{500, "", "server error (500 )"},
       }) {
    SCOPED_TRACE(c.code);
    fresh_home();
    FakeHttpServer server([&](const HttpRequest&, HttpConnection& conn) {
      conn.send(http_response(c.code, c.reason, "the error page"));
    });
    // A temporary file from an earlier run makes it visible whether a refused response opens, and
    // so empties, that file.
    testing::write_file(folder() / "turbo-tokens.part", "earlier");
    const std::string url = server.url("/file");
    // The second row has the same address, so going on after the failure would show up as a second
    // request.
    const ProgramRun run = pullweight({{"turbo-tokens.txt", url, core::sha256_hex("x")}, {"next", url, "-"}});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "pullweight: WhisperTurbo — 2 files, ~0 MB\n  [1/2] turbo-tokens.txt\n");
    EXPECT_EQ(run.err, "Error: GET " + url + "\n\nCaused by:\n    HTTP status " + c.shown + " for url (" +
                           url + ")\n");
    EXPECT_EQ(server.requests().size(), 1u);  // never repeated, later rows never asked for
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"turbo-tokens.part"});
    EXPECT_EQ(testing::read_file(folder() / "turbo-tokens.part"), "earlier");
  }
}

TEST_F(PullweightLoopback, RedirectsAreFollowedUpToTenAndNamedInTheirErrors) {
  const std::string body = body_of(300, 'r');
  // A second server has a port of its own, so the address that refuses can be told from the one
  // that redirected there.
  FakeHttpServer other(
      [&](const HttpRequest&, HttpConnection& c) { c.send(http_response(403, "Forbidden", "")); });
  // The handler asks the server for its own address, so the pointer is declared first and captured
  // by reference, to be filled in before any request arrives.
  std::unique_ptr<FakeHttpServer> server;
  server = std::make_unique<FakeHttpServer>([&](const HttpRequest& request, HttpConnection& c) {
    if (request.target == "/elsewhere") {
      c.send(http_response(302, "Found", "", {"Location: " + other.url("/denied")}));
      return;
    }
    // /r/N redirects to /r/N-1, alternately by relative and absolute address; /r/0 serves the file.
    const int n = std::stoi(request.target.substr(3));
    if (n == 0) {
      c.send(http_response(200, "OK", body));
      return;
    }
    const std::string next = "/r/" + std::to_string(n - 1);
    const int codes[] = {301, 302, 303, 307, 308};
    // On the way from 10 to 1, n % 5 takes each value twice, so each of the five codes is followed
    // twice. Odd numbers redirect by a relative address, even ones by an absolute one.
    c.send(
        http_response(codes[n % 5], "Moved", "ignored", {"Location: " + (n % 2 ? next : server->url(next))}));
  });

  const ProgramRun ten = pullweight({{"turbo-tokens.txt", server->url("/r/10"), core::sha256_hex(body)}});
  // The bundle is incomplete, but the file arrived; its length is the final response's.
  EXPECT_EQ(ten.exit_code, 1);
  EXPECT_EQ(
      ten.err,
      "  turbo-tokens.txt: 100%\nError: WhisperTurbo downloaded but the bundle is still incomplete at " +
          core::path_text(folder()) + "\n");
  EXPECT_EQ(testing::read_file(folder() / "turbo-tokens.txt"), body);
  // Ten redirects and the final answer.
  EXPECT_EQ(server->requests().size(), 11u);

  // The file must go, so that the next run has something to fetch and the folder check after it
  // means something.
  fs::remove(folder() / "turbo-tokens.txt");
  const std::string eleven_url = server->url("/r/11");
  const ProgramRun eleven = pullweight({{"turbo-tokens.txt", eleven_url, core::sha256_hex(body)}});
  EXPECT_EQ(eleven.exit_code, 1);
  // The client names the request whose answer was one redirect too many, not where it pointed.
  EXPECT_EQ(eleven.err, "Error: GET " + eleven_url +
                            "\n\nCaused by:\n    0: error following redirect for url (" +
                            server->url("/r/1") + ")\n    1: too many redirects\n");
  // The second run asks for /r/11 down to /r/1, which are eleven requests. The answer of /r/1 is
  // the eleventh redirect, so /r/0 is never asked for.
  EXPECT_EQ(server->requests().size(), 11u + 11u);
  EXPECT_TRUE(folder_entries().empty());

  // The message names the catalogue's address, the status error the address that answered.
  const std::string start = server->url("/elsewhere");
  const ProgramRun denied = pullweight({{"turbo-tokens.txt", start, core::sha256_hex(body)}});
  EXPECT_EQ(denied.err, "Error: GET " + start +
                            "\n\nCaused by:\n    HTTP status client error (403 Forbidden) for url (" +
                            other.url("/denied") + ")\n");
}

TEST_F(PullweightLoopback, RedirectToAnotherSchemeIsNeverFollowed) {
  FakeHttpServer server([&](const HttpRequest&, HttpConnection& c) {
    c.send(http_response(302, "Found", "", {"Location: file:///etc/hostname"}));
  });
  const std::string url = server.url("/f");
  const ProgramRun run = pullweight({{"turbo-tokens.txt", url, "-"}});
  EXPECT_EQ(run.exit_code, 1);
  // Two nested causes are numbered from 0. A single cause, as in the status errors, stands without
  // a number.
  EXPECT_EQ(run.err, "Error: GET " + url +
                         "\n\nCaused by:\n    0: builder error for url (file:///etc/hostname)\n"
                         "    1: URL scheme is not allowed\n");
  EXPECT_TRUE(folder_entries().empty());
}

TEST_F(PullweightLoopback, UnfollowedAndBodilessStatusesAreTakenAsTheFile) {
  struct Case {
    std::string response;
    std::string body;  // what the file receives
  };
  for (const Case& c : {
           Case{http_response(300, "Multiple Choices", "choose", {"Location: /x"}), "choose"},
           Case{http_response(301, "Moved Permanently", "moved"), "moved"},  // no Location
           Case{http_response(302, "Found", "blank", {"Location: "}), "blank"},
           Case{"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n", ""},
           Case{"HTTP/1.1 304 Not Modified\r\nConnection: close\r\n\r\n", ""},
           Case{http_response(299, "Odd", "two-nine-nine"), "two-nine-nine"},
       }) {
    // The first 16 characters include the status code, as in "HTTP/1.1 300 Mul", which is enough
    // to name the case.
    SCOPED_TRACE(c.response.substr(0, 16));
    FakeHttpServer server([&](const HttpRequest&, HttpConnection& conn) { conn.send(c.response); });
    // The digest of a text that no case serves, so each comparison fails and the report reveals
    // the digest of what was really received.
    const std::string expected = core::sha256_hex("the real file");
    // Each body has a stated length and arrives in one piece.
    const std::string progress = c.body.empty() ? "" : "  turbo-tokens.txt: 100%\n";
    const ProgramRun run = pullweight({{"turbo-tokens.txt", server.url("/f"), expected}});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, progress + "Error: turbo-tokens.txt: checksum mismatch (expected " + expected +
                           ", got " + core::sha256_hex(c.body) + ") — discarded\n");
    EXPECT_TRUE(folder_entries().empty());  // the temporary file is gone, the final name never existed

    // Without a digest the same bytes are committed as they are.
    const ProgramRun unverified = pullweight({{"turbo-tokens.txt", server.url("/f"), "-"}});
    EXPECT_EQ(unverified.err, progress +
                                  "Error: WhisperTurbo downloaded but the bundle is still incomplete at " +
                                  core::path_text(folder()) + "\n");
    EXPECT_EQ(testing::read_file(folder() / "turbo-tokens.txt"), c.body);
    // The home is shared by all the cases, and the next one expects an empty folder after its
    // first run.
    fs::remove(folder() / "turbo-tokens.txt");
  }
}

TEST_F(PullweightLoopback, AFailingFileStopsTheRunAndKeepsEarlierFiles) {
  const std::string good = body_of(1000, 'g');
  // The first 600 bytes of the 1000-byte body whose digest the first case expects, so what is kept
  // there is a true beginning of the file.
  const std::string partial = body_of(600, 'h');
  struct Case {
    std::string name;
    std::function<void(HttpConnection&)> serve;
    std::string sha256;
    std::string progress;             // the failing file's progress line
    std::string err;                  // the whole report after the progress lines
    std::optional<std::string> part;  // what stays under the temporary name
  };
  const std::string wrong = std::string(64, '0');
  for (const Case& c : {
           Case{"cut off",
                [&](HttpConnection& conn) {
                  conn.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n" + partial);
                },
                core::sha256_hex(body_of(1000, 'h')), "  turbo-decoder.int8.onnx: 60%\n",
                "Error: error decoding response body\n\nCaused by:\n    transfer closed with 400 bytes "
                "remaining to "
                "read\n",
                partial},
           Case{"mismatch", [&](HttpConnection& conn) { conn.send(http_response(200, "OK", partial)); },
                wrong, "  turbo-decoder.int8.onnx: 100%\n",
                "Error: turbo-decoder.int8.onnx: checksum mismatch (expected " + wrong + ", got " +
                    core::sha256_hex(partial) + ") — discarded\n",
                std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    fresh_home();
    // The first row succeeds in both cases. The second is served by the case, and so would be the
    // third if it were ever asked for.
    FakeHttpServer server([&](const HttpRequest& request, HttpConnection& conn) {
      if (request.target == "/enc") {
        conn.send(http_response(200, "OK", good));
      } else {
        c.serve(conn);
      }
    });
    const ProgramRun run = pullweight({
        {"turbo-encoder.int8.onnx", server.url("/enc"), core::sha256_hex(good)},
        {"turbo-decoder.int8.onnx", server.url("/dec"), c.sha256},
        {"turbo-tokens.txt", server.url("/tok"), "-"},
    });
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out,
              "pullweight: WhisperTurbo — 3 files, ~0 MB\n  [1/3] turbo-encoder.int8.onnx\n"
              "  [2/3] turbo-decoder.int8.onnx\n");
    EXPECT_EQ(run.err, "  turbo-encoder.int8.onnx: 100%\n" + c.progress + c.err);
    // The third row is never requested once the second has failed.
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(testing::read_file(folder() / "turbo-encoder.int8.onnx"), good);
    EXPECT_FALSE(fs::exists(folder() / "turbo-decoder.int8.onnx"));
    // A broken transfer leaves its 600 bytes under the temporary name, while a complete file with
    // the wrong digest is removed.
    EXPECT_EQ(fs::exists(folder() / "turbo-decoder.int8.part"), c.part.has_value());
    if (c.part) {
      EXPECT_EQ(testing::read_file(folder() / "turbo-decoder.int8.part"), *c.part);
    }
  }
}

TEST_F(PullweightLoopback, FileSystemFailuresPassTheSystemsErrorOn) {
  const std::string body = body_of(500, 'f');
  FakeHttpServer server(
      [&](const HttpRequest&, HttpConnection& c) { c.send(http_response(200, "OK", body)); });
  const Row row{"turbo-tokens.txt", server.url("/f"), core::sha256_hex(body), 100000};

  // The temporary file cannot be created: nothing is read of the body.
  fs::create_directories(folder() / "turbo-tokens.part");
  const ProgramRun create = pullweight({row});
  EXPECT_EQ(create.exit_code, 1);
  EXPECT_EQ(create.err, "Error: Is a directory (os error 21)\n");
  fs::remove(folder() / "turbo-tokens.part");

  // The rename fails: the verified file stays under the temporary name.
  fs::create_directories(folder() / "turbo-tokens.txt" / "inside");
  const ProgramRun rename = pullweight({row});
  EXPECT_EQ(rename.exit_code, 1);
  EXPECT_EQ(rename.err, "  turbo-tokens.txt: 100%\nError: Is a directory (os error 21)\n");
  EXPECT_EQ(testing::read_file(folder() / "turbo-tokens.part"), body);
}

// Each stall waits out the low-speed limit: the two are tests of their own so they wait side by side.
FakeHttpServer stalling_server() {
  return FakeHttpServer([](const HttpRequest& request, HttpConnection& c) {
    // This path sends a head and 100 of the 1000 announced bytes before it stalls. Any other path
    // stalls before the first byte of its head.
    if (request.target == "/body") {
      c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n" + body_of(100, 's'));
    }
    c.stall();
  });
}

TEST_F(PullweightLoopback, AServerStalledBeforeItsHeadEndsTheRunWithTheSameTexts) {
  FakeHttpServer server = stalling_server();
  const std::string head_url = server.url("/head");
  const ProgramRun no_head = pullweight({{"turbo-tokens.txt", head_url, "-"}});
  EXPECT_EQ(no_head.exit_code, 1);
  // Compares the beginning alone, because the client's text goes on after "Operation too slow.".
  EXPECT_THAT(no_head.err,
              StartsWith("Error: GET " + head_url + "\n\nCaused by:\n    0: error sending request for url (" +
                         head_url + ")\n    1: Operation too slow."));
  // Without a response head no temporary file is created.
  EXPECT_TRUE(folder_entries().empty());
}

TEST_F(PullweightLoopback, AServerStalledInTheBodyEndsTheRunWithTheSameTexts) {
  FakeHttpServer server = stalling_server();
  const ProgramRun no_body = pullweight({{"turbo-tokens.txt", server.url("/body"), "-"}});
  EXPECT_EQ(no_body.exit_code, 1);
  // Looks for the report within the output, since a progress line for the first 100 bytes may
  // stand before it.
  EXPECT_THAT(no_body.err,
              HasSubstr("Error: error decoding response body\n\nCaused by:\n    Operation too slow."));
  // As with a broken transfer, the bytes that arrived stay under the temporary name.
  EXPECT_EQ(testing::read_file(folder() / "turbo-tokens.part"), body_of(100, 's'));
  EXPECT_FALSE(fs::exists(folder() / "turbo-tokens.txt"));
}

TEST_F(PullweightLoopback, ABodyBeyondTheRowsBoundIsCutOffAndDiscarded) {
  // A row of nominal size 1000 may bring at most 2 * 1000 bytes and 1 MiB more.
  const std::string bound = std::to_string(2 * 1000 + 1024 * 1024);
  FakeHttpServer server([&](const HttpRequest& request, HttpConnection& c) {
    if (request.target == "/announced") {
      // Announces 4 GiB and sends none of it, so the refusal has to follow from the head. The
      // number is 2 to the power of 32, which a 32-bit counter would take for 0.
      c.send("HTTP/1.1 200 OK\r\nContent-Length: 4294967296\r\nConnection: close\r\n\r\n");
      return;
    }
    if (!c.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")) return;
    const std::string piece(64 * 1024, 'e');
    // Sending fails once the client has hung up, and that normally ends the loop. Sixteen pieces
    // of 64 KiB are still within the bound and the seventeenth passes it; the count merely stops a
    // client that never gives up.
    for (int i = 0; i < 100'000 && c.send(piece); ++i) {
    }
  });
  for (const char* target : {"/announced", "/endless"}) {
    SCOPED_TRACE(target);
    const ProgramRun run = pullweight({{"turbo-tokens.txt", server.url(target), std::string(64, 'a')}});
    EXPECT_EQ(run.exit_code, 1);
    // The whole error output is compared, so neither target may print a progress line before the
    // report.
    EXPECT_EQ(run.err, "Error: turbo-tokens.txt: more than " + bound + " bytes \xE2\x80\x94 discarded\n");
    EXPECT_TRUE(folder_entries().empty()) << "no temporary file is left";
  }
}

}  // namespace
}  // namespace murmelo
