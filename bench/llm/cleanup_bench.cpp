// The clean-up pass's own cost per chunk (chunking, the hop to the blocking pool under the call deadline,
// the guard, the join) beside the time a chat request takes against a loopback stand-in for llama-server
// that answers at once. The ratio says how much of a chunk's time is ours when the model itself is free.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "fakes/fake_http_server.h"
#include "llm/cleanup.h"
#include "llm/guard.h"
#include "llm/sidecar.h"

namespace murmelo::llm {
namespace {

using Clock = std::chrono::steady_clock;

// Answers with the chunk, capitalised, at once.
class InstantBackend final : public LlmBackend {
 public:
  core::Result<std::string> complete(const LlmRequest& request, const CompletionControl&,
                                     const OnDelta&) const override {
    std::string reply = request.text;
    if (!reply.empty() && reply[0] >= 'a' && reply[0] <= 'z') reply[0] = static_cast<char>(reply[0] - 32);
    return reply;
  }
  bool is_noop() const override { return false; }
};

std::string transcript() {
  std::string text;
  for (int i = 0; i < 8; ++i) {
    text +=
        "so the meeting about the quarterly numbers is moved to thursday morning because the venue fell "
        "through and everybody needs a little more time to prepare the slides. ";
  }
  return text;
}

void BM_CleanupOverheadVsServerResponse(benchmark::State& state) {
  const std::string reply =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"So the meeting is moved to Thursday.\"}}]}\n\n"
      "data: [DONE]\n\n";
  testing::FakeHttpServer server(
      [&](const testing::HttpRequest&, testing::HttpConnection& c) { c.send(reply); });
  const sidecar::ServerEndpoint endpoint{server.port(), "bench"};
  const auto backend = std::make_shared<InstantBackend>();
  const std::string text = transcript();
  const std::size_t chunks = guard::split_for_llm(text).size();
  LlmRequest request;
  request.text = "so the meeting is uh moved to thursday";

  Clock::duration ours{};
  Clock::duration server_time{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(cleanup::run(backend, text, {}, std::nullopt, std::nullopt, core::CancelFlag()));
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(sidecar::stream_chat(endpoint, request, {}, {}, murmelo::core::Clock::real()));
    const auto t2 = Clock::now();
    ours += t1 - t0;
    server_time += t2 - t1;
  }
  const double iterations = static_cast<double>(state.iterations());
  const double per_chunk_us = std::chrono::duration<double, std::micro>(ours).count() / iterations / chunks;
  const double per_request_us = std::chrono::duration<double, std::micro>(server_time).count() / iterations;
  state.counters["chunks"] = static_cast<double>(chunks);
  state.counters["pass_us_per_chunk"] = per_chunk_us;
  state.counters["server_us_per_request"] = per_request_us;
  state.counters["ratio"] = per_chunk_us / per_request_us;
}
BENCHMARK(BM_CleanupOverheadVsServerResponse)->Unit(benchmark::kMillisecond);

// The guard alone on a 400-character chunk and a faithful reply.
void BM_GuardOnFullChunk(benchmark::State& state) {
  const std::string chunk = transcript().substr(0, 400);
  std::string reply = chunk;
  reply[0] = 'S';
  const LlmRequest request{chunk, {"Kubernetes", "Anya"}, std::nullopt, std::nullopt, false};
  for (auto _ : state) benchmark::DoNotOptimize(guard::check_candidate(chunk, reply, request, false));
}
BENCHMARK(BM_GuardOnFullChunk);

}  // namespace
}  // namespace murmelo::llm
