// The two network backends against scripted loopback servers: Ollama's newline-delimited JSON and the
// llama-server chat's server-sent events, with the idle timer on a fake clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "fakes/fake_http_server.h"
#include "llm/ollama.h"
#include "llm/sidecar.h"

namespace murmelo::llm {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::HttpConnection;
using testing::HttpRequest;
using ::testing::StartsWith;

// Runs the Ollama client and the sidecar chat client against in-process loopback servers and
// checks the pieces they stream, the final answer or error text, and the requests they send. Each
// test scripts a server handler, usually a response head from stream_head followed by body lines,
// then makes one blocking call and inspects the result. A handler that stalls after sending keeps
// the connection open, so the call has to end by a finish marker, an error, a cancel or a timeout.
// Timeout tests move a fake clock from a second thread while the call blocks the test thread.
std::string stream_head(std::string_view type) {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(type) + "\r\nConnection: close\r\n\r\n";
}

// Sends `parts` one after another with a short pause, so they arrive as separate reads.
void send_parts(HttpConnection& c, const std::vector<std::string>& parts) {
  for (const std::string& p : parts) {
    // A failed send ends the script early, since the client may already have finished and dropped
    // the connection.
    if (!c.send(p)) return;
    std::this_thread::sleep_for(5ms);
  }
}

// The callback captures this, so the object must outlive the call it is passed to. The mutex
// guards pieces while the stream is delivering; the tests read pieces without it, but only after
// the call has returned.
struct Collected {
  std::mutex mutex;
  std::vector<std::string> pieces;
  OnDelta callback() {
    return [this](std::string_view p) {
      std::lock_guard lock(mutex);
      pieces.emplace_back(p);
    };
  }
};

LlmRequest cleanup_request(std::string text) {
  LlmRequest r;
  r.text = std::move(text);
  return r;
}

TEST(OllamaBackend, StreamsPiecesAndReturnsTheCleanedAnswer) {
  FakeHttpServer server([](const HttpRequest&, HttpConnection& c) {
    // The second part ends inside the key of the second object, so the client has to hold an
    // unfinished line until the next read completes it. The done line carries an empty response,
    // which yields no piece, and the text after it must not reach the answer.
    send_parts(c, {stream_head("application/x-ndjson"), "{\"response\":\"<think>hm</think>\"}\n{\"resp",
                   "onse\":\" Hello\"}\n{\"response\":\" there \"}\n",
                   "{\"response\":\"\",\"done\":true,\"done_reason\":\"stop\"}\n{\"response\":\"dropped\"}"});
  });
  // The base URL ends in two slashes, yet the target checked below has to come out as exactly
  // /api/generate.
  OllamaClient client(server.url("//"), "qwen3:4b");
  Collected got;
  core::Result<std::string> r = client.complete(cleanup_request("hello there"), {}, got.callback());
  ASSERT_TRUE(r) << r.error().to_string();
  // The pieces join to "<think>hm</think> Hello there "; the answer loses the think block and the
  // outer spaces, while the callback still sees the raw pieces.
  EXPECT_EQ(*r, "Hello there");
  EXPECT_EQ(got.pieces, (std::vector<std::string>{"<think>hm</think>", " Hello", " there "}));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/generate");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[0].body, llm::ollama_request_body("qwen3:4b", cleanup_request("hello there")));
  // The comparison above uses the same builder as the client and would not notice a change in it,
  // so the start and end of the body are also pinned as literals.
  EXPECT_THAT(requests[0].body,
              StartsWith(R"({"model":"qwen3:4b","prompt":"hello there","system":"You transcribe)"));
  EXPECT_TRUE(
      requests[0].body.ends_with(R"(,"stream":true,"options":{"temperature":0.0,"num_predict":1024}})"));
}

TEST(OllamaBackend, Failures) {
  struct Case {
    const char* name;
    std::string response;
    // Only a prefix is compared because the messages go on with details that vary, such as the
    // server's port.
    std::string expected_prefix;
  };
  // The byte 0xC3 opens a two-byte UTF-8 sequence, and the quote after it cannot continue one, so
  // that line is invalid. In the token limit case "Half a rew" has already arrived, but a
  // done_reason of length must still turn the whole call into an error.
  const Case cases[] = {
      {"status", testing::http_response(404, "Not Found", "{}"),
       "ollama HTTP error: HTTP status client error (404 Not Found) for url (http://127.0.0.1:"},
      {"no response member", stream_head("application/x-ndjson") + "{\"error\":\"no such model\"}\n",
       "ollama stream decode failed: missing field `response` at line 1 column"},
      {"not utf-8", stream_head("application/x-ndjson") + "{\"response\":\"\xC3\"}\n",
       "ollama stream not utf-8: "},
      {"cut at the token limit",
       stream_head("application/x-ndjson") +
           "{\"response\":\"Half a rew\"}\n{\"response\":\"\",\"done\":true,\"done_reason\":\"length\"}\n",
       "the rewrite came out longer than I can safely handle \xE2\x80\x94 nothing was changed"},
  };
  for (const Case& c : cases) {
    FakeHttpServer server([&](const HttpRequest&, HttpConnection& conn) { conn.send(c.response); });
    OllamaClient client(server.url(""), "m");
    LlmRequest r = cleanup_request("text");
    r.edit_mode = true;
    // The callback is left empty, and the token limit case does deliver text, so the client has to
    // cope with having nobody to hand pieces to.
    core::Result<std::string> out = client.complete(r, {}, {});
    ASSERT_FALSE(out) << c.name;
    EXPECT_THAT(out.error().to_string(), StartsWith(c.expected_prefix)) << c.name;
  }
}

TEST(OllamaBackend, ALineThatFailsKeepsThePiecesOfTheCompleteLinesBeforeItInTheSameRead) {
  FakeHttpServer server([](const HttpRequest&, HttpConnection& c) {
    // The last part brings four complete lines in one read, the third without a response member.
    // The two before it must still reach the callback, " never" must not, and the call as a whole
    // fails.
    send_parts(c, {stream_head("application/x-ndjson"), "{\"response\":\"Good\"}\n",
                   "{\"response\":\" morning\"}\n{\"response\":\",\"}\n{\"error\":\"out of memory\"}\n"
                   "{\"response\":\" never\"}\n"});
  });
  Collected got;
  core::Result<std::string> r =
      OllamaClient(server.url(""), "m").complete(cleanup_request("x"), {}, got.callback());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().to_string(), StartsWith("ollama stream decode failed: missing field `response`"));
  EXPECT_EQ(got.pieces, (std::vector<std::string>{"Good", " morning", ","}));
}

TEST(OllamaBackend, BlankTranscriptSendsNothingAndRefusedConnectionFails) {
  uint16_t dead_port = 0;
  {
    // The server lives only for this block, which leaves a port number with no listener behind it.
    FakeHttpServer gone([](const HttpRequest&, HttpConnection&) {});
    dead_port = gone.port();
  }
  OllamaClient client("http://127.0.0.1:" + std::to_string(dead_port), "m");
  // Success here shows that nothing was sent, because any request to the dead port would have
  // failed.
  EXPECT_EQ(client.complete(cleanup_request("  \n"), {}, {}).value(), "");
  // In edit mode a blank text is not short-circuited: the request goes out and meets the refused
  // connection.
  LlmRequest edit = cleanup_request("  ");
  edit.edit_mode = true;
  core::Result<std::string> r = client.complete(edit, {}, {});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().to_string(), StartsWith("ollama request failed: "));
}

// The server sends one piece and then nothing; once the piece is in, the test moves the fake clock in steps
// of `advance` until the call ends (the stream may still be handling the piece at the first step).
core::Result<std::string> run_quiet_stream(
    const std::function<core::Result<std::string>(core::Clock&, const OnDelta&)>& run,
    std::chrono::seconds advance) {
  core::FakeClock clock;
  std::promise<void> first;
  // Both the first piece and the clean-up after the call may release the mover, and a second
  // set_value on a promise would throw.
  std::once_flag once;
  std::atomic<bool> done{false};
  std::thread mover([&] {
    first.get_future().wait();
    // One step may not be enough: if the clock moves while the piece is still being handled, the
    // idle wait can begin after that step and need another full one. The real pause gives the call
    // time to end between steps.
    while (!done) {
      clock.advance(advance);
      std::this_thread::sleep_for(200ms);
    }
  });
  core::Result<std::string> r =
      run(clock, [&](std::string_view) { std::call_once(once, [&] { first.set_value(); }); });
  done = true;
  // If the call ended without any piece, the mover is still waiting and join would hang. Setting
  // done first means that a mover released here leaves its loop without touching the clock.
  std::call_once(once, [&] { first.set_value(); });
  mover.join();
  return r;
}

TEST(OllamaBackend, QuietStreamEndsAfterTwentySecondsOnTheClock) {
  FakeHttpServer server([](const HttpRequest&, HttpConnection& c) {
    c.send(stream_head("application/x-ndjson") + "{\"response\":\"a\"}\n");
    c.stall();
  });
  core::Result<std::string> r = run_quiet_stream(
      [&](core::Clock& clock, const OnDelta& cb) {
        return OllamaClient(server.url(""), "m", clock).complete(cleanup_request("x"), {}, cb);
      },
      20s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "ollama stream went quiet for 20s \xE2\x80\x94 giving up on this pass");
}

TEST(OllamaBackend, CancelWhileStreamingEndsWithCancelled) {
  FakeHttpServer server([](const HttpRequest&, HttpConnection& c) {
    c.send(stream_head("application/x-ndjson") + "{\"response\":\"a\"}\n");
    c.stall();
  });
  CompletionControl control;
  const auto started = std::chrono::steady_clock::now();
  core::Result<std::string> r =
      OllamaClient(server.url(""), "m").complete(cleanup_request("x"), control, [&](std::string_view) {
        // The cancel comes from inside the delta callback, so it happens while the call is still
        // handling the stream.
        control.cancel.cancel();
      });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "cancelled");
  // Five real seconds is well below the 20 s quiet limit, so the cancel itself must have woken the
  // stalled read.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// Only the key is used from this endpoint; endpoint_of replaces the zero port with the running
// server's.
const sidecar::ServerEndpoint kKeyed{0, "k3y"};

sidecar::ServerEndpoint endpoint_of(const FakeHttpServer& server) { return {server.port(), kKeyed.api_key}; }

// The content goes into the JSON unescaped, so it must not contain quotes or backslashes. The line
// ends in a single newline with no blank line to close the event, so the client has to treat each
// data line as complete.
std::string sse(std::string_view content) {
  return "data: {\"choices\":[{\"delta\":{\"content\":\"" + std::string(content) + "\"}}]}\n";
}

TEST(ChatStream, SseEdgeCasesAndTheFinishedAnswer) {
  FakeHttpServer server([](const HttpRequest&, HttpConnection& c) {
    const std::string line = sse(" tidy");
    // The first cut, at 20 characters, falls just after the quote that opens "delta"; the second
    // leaves "data:" in one read and its payload in the next. A comment line, CRLF endings and a
    // data field without a space must be accepted too. The "!" line shares a read with [DONE] and
    // still counts towards the answer.
    send_parts(c,
               {stream_head("text/event-stream"), ": comment\r\n" + sse("<think>plan</think>").substr(0, 20),
                sse("<think>plan</think>").substr(20) + line.substr(0, 5), line.substr(5),
                "data:{\"choices\":[{\"delta\":{\"content\":\" text \"},\"finish_reason\":\"stop\"}]}\r\n",
                "data: [DONE]\n" + sse("!")});
    // The call must finish on [DONE] without waiting for the connection to close.
    c.stall();
  });
  LlmRequest request = cleanup_request("tidy text");
  request.spelling_words = {"Anya"};
  Collected got;
  core::Result<std::string> r =
      sidecar::stream_chat(endpoint_of(server), request, {}, got.callback(), core::Clock::real());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, "tidy text !");
  EXPECT_EQ(got.pieces, (std::vector<std::string>{"<think>plan</think>", " tidy", " text ", "!"}));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer k3y");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[0].body, sidecar::chat_request_body(request));
  EXPECT_THAT(requests[0].body,
              StartsWith(R"({"model":"qwen3","messages":[{"role":"system","content":"You transcribe)"));
  EXPECT_TRUE(requests[0].body.ends_with(
      R"(,{"role":"user","content":"tidy text"}],"stream":true,"temperature":0.0,"max_tokens":512})"));
}

TEST(ChatStream, Failures) {
  struct Case {
    const char* name;
    std::string response;
    bool cancel_first;
    std::string expected_prefix;
  };
  // In the length case a later chunk carries an empty finish_reason and no delta; it must not
  // overwrite the earlier "length", or the cut-off text would pass as a finished answer.
  const Case cases[] = {
      {"status", testing::http_response(503, "Service Unavailable", "loading"), false,
       "brain HTTP error: HTTP status server error (503 Service Unavailable) for url (http://127.0.0.1:"},
      {"length",
       stream_head("text/event-stream") + sse("Half") +
           "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"length\"}]}\ndata: "
           "{\"choices\":[{\"finish_reason\":\"\"}]}\ndata: [DONE]\n",
       false, "the rewrite came out longer than I can safely handle \xE2\x80\x94 nothing was changed"},
      {"decode", stream_head("text/event-stream") + "data: {oops}\n", false, "sse chunk decode failed: "},
      {"cancelled before the body", stream_head("text/event-stream") + sse("a"), true, "cancelled"},
  };
  for (const Case& c : cases) {
    FakeHttpServer server([&](const HttpRequest&, HttpConnection& conn) {
      conn.send(c.response);
      // The connection stays open after the response, so each failure has to be reported without
      // waiting for the server to close.
      conn.stall();
    });
    // A fresh control for each case keeps one case's cancel from reaching the next.
    CompletionControl control;
    if (c.cancel_first) control.cancel.cancel();
    LlmRequest r = cleanup_request("x");
    r.edit_mode = true;
    core::Result<std::string> out =
        sidecar::stream_chat(endpoint_of(server), r, control, {}, core::Clock::real());
    ASSERT_FALSE(out) << c.name;
    EXPECT_THAT(out.error().to_string(), StartsWith(c.expected_prefix)) << c.name;
    // This holds for the cancelled case as well: the request still reaches the server, and the
    // cancel takes effect afterwards.
    EXPECT_EQ(server.requests().size(), 1u) << c.name;
  }
}

TEST(ChatStream, QuietServerEndsAfterTwentySecondsOnTheClock) {
  FakeHttpServer server([](const HttpRequest&, HttpConnection& c) {
    c.send(stream_head("text/event-stream") + sse("a"));
    c.stall();
  });
  core::Result<std::string> quiet = run_quiet_stream(
      [&](core::Clock& clock, const OnDelta& cb) {
        return sidecar::stream_chat(endpoint_of(server), cleanup_request("x"), {}, cb, clock);
      },
      20s);
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error().to_string(), "the AI brain went quiet for 20s \xE2\x80\x94 skipping this pass");
}

}  // namespace
}  // namespace murmelo::llm

namespace murmelo::llm {
namespace {

TEST(PingOllama, AnswersTheReplyOrTheClientError) {
  FakeHttpServer server([](const HttpRequest&, HttpConnection& c) {
    // The closing line has no done_reason, which must still count as a normal end, and the spaces
    // around the reply are trimmed.
    c.send(stream_head("application/x-ndjson") +
           "{\"response\":\" pong \"}\n{\"response\":\"\",\"done\":true}\n");
  });
  core::Result<std::string> r = ping_ollama(server.url("/"), "qwen3:4b");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, "pong");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_THAT(
      requests[0].body,
      StartsWith(R"({"model":"qwen3:4b","prompt":"ping","system":"Reply with the single word: pong.)"));

  uint16_t dead_port = 0;
  {
    FakeHttpServer gone([](const HttpRequest&, HttpConnection&) {});
    dead_port = gone.port();
  }
  core::Result<std::string> refused = ping_ollama("http://127.0.0.1:" + std::to_string(dead_port), "m");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().to_string(), StartsWith("ollama request failed: "));
}

TEST(PingOllama, GivesUpAfterThirtySecondsOnTheClock) {
  // Both promises are declared before the server, so they are destroyed after it and its handler
  // never refers to a dead one.
  std::promise<void> arrived;
  std::promise<void> hung_up;
  FakeHttpServer server([&](const HttpRequest&, HttpConnection& c) {
    arrived.set_value();
    c.stall();
    hung_up.set_value();
  });
  core::FakeClock clock;
  std::thread mover([&] {
    arrived.get_future().wait();
    // The clock may move only once something is sleeping on it; an earlier step would be spent
    // before the 30 s wait began, and the ping would go on waiting.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(30s);
  });
  core::Result<std::string> r = ping_ollama(server.url(""), "m", clock);
  mover.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "That server didn't answer within 30 seconds.");
  // The abandoned exchange ends by itself and closes its connection.
  EXPECT_EQ(hung_up.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace murmelo::llm
