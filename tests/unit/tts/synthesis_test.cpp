// The synthesis run with a scripted chunk synthesis: trimming, rate conversion, the silence between
// chunks, failures, stops, the wait for room, and the timing line.
#include "tts/synthesis.h"

#include <gtest/gtest.h>

#include <thread>

#include "log_capture.h"
#include "tts/chunking.h"

namespace murmelo::tts {
namespace {

using murmelo::testing::LogCapture;

// Chunk texts are looked up in a script of results; every call is recorded.
struct Script {
  std::map<std::string, core::Result<ChunkAudio>> results;
  std::vector<std::string> calls;
  std::function<void()> during;  // runs inside each call

  ChunkSynthesizer synthesizer() {
    return [this](std::string_view chunk) -> core::Result<ChunkAudio> {
      calls.emplace_back(chunk);
      if (during) during();
      auto it = results.find(std::string(chunk));
      if (it == results.end()) return core::Error("unscripted chunk");
      return it->second;
    };
  }
};

ChunkAudio audio(std::vector<float> samples, float seconds) {
  return ChunkAudio{std::move(samples), seconds};
}

std::vector<float> queued(TtsPlayer& player) { return {player.samples.begin(), player.samples.end()}; }

// Three short paragraphs: three chunks.
constexpr char kThree[] = "One.\n\nTwo.\n\nThree.";

TEST(TtsSynthesis, SameRateQueuesChunksWithSilenceBetween) {
  core::FakeClock clock;
  Script script;
  script.results.emplace("One.", audio({1, 2, 3}, 1.0f));
  script.results.emplace("Two.", audio({4, 5}, 1.0f));
  script.results.emplace("Three.", audio({6}, 1.0f));
  TtsPlayer player;
  run_chunks(kThree, "en", clock.now(), 10, 10, core::CancelFlag(), player, script.synthesizer(), clock);
  EXPECT_EQ(queued(player), (std::vector<float>{1, 2, 3, 0, 0, 0, 4, 5, 0, 0, 0, 6}));
  EXPECT_TRUE(player.done);
  EXPECT_EQ(silence_samples(48000), 14400u);
  EXPECT_EQ(silence_samples(0), 0u);
}

TEST(TtsSynthesis, TrimsToThePredictedLengthThenConvertsTheRate) {
  core::FakeClock clock;
  Script script;
  script.results.emplace("One.", audio({1, 2, 3, 4, 5, 6}, 0.4f));  // 4 of 6 kept at 10 Hz
  script.results.emplace("Two.", audio({1, 3}, 5.0f));              // fewer than predicted: kept whole
  script.results.emplace("Three.", audio({7, 7}, -1.0f));           // negative: nothing kept
  TtsPlayer player;
  run_chunks(kThree, "en", clock.now(), 10, 20, core::CancelFlag(), player, script.synthesizer(), clock);
  // Doubling the rate: 2N samples, the last equal to the last source sample; silence is 6 at 20 Hz.
  EXPECT_EQ(queued(player), (std::vector<float>{1, 1.5f, 2, 2.5f, 3, 3.5f, 4, 4, 0, 0, 0, 0,
                                                0, 0,    1, 2,    3, 3,    0, 0, 0, 0, 0, 0}));

  EXPECT_EQ(trimmed_length(100, 0.25f, 100), 25u);
  EXPECT_EQ(trimmed_length(10, 0.25f, 100), 10u);
  EXPECT_EQ(trimmed_length(10, std::numeric_limits<float>::quiet_NaN(), 100), 0u);
  EXPECT_EQ(resample_linear(std::vector<float>{0, 1}, 2, 1), (std::vector<float>{0}));
  EXPECT_TRUE(resample_linear(std::vector<float>{}, 1, 2).empty());
}

TEST(TtsSynthesis, FailedAndEmptyChunksAreSkipped) {
  core::FakeClock clock;
  LogCapture log;
  Script script;
  script.results.emplace("One.", core::Error("duration predictor: bad input").context("run"));
  script.results.emplace("Two.", audio({}, 0.0f));
  script.results.emplace("Three.", audio({5}, 1.0f));
  TtsPlayer player;
  run_chunks(kThree, "en", clock.now(), 10, 10, core::CancelFlag(), player, script.synthesizer(), clock);
  // The first audio comes from chunk 2, after its silence; no timing line without chunk 0.
  EXPECT_EQ(queued(player), (std::vector<float>{0, 0, 0, 5}));
  EXPECT_TRUE(log.contains("WARN tts: chunk synthesis failed: run: duration predictor: bad input"));
  EXPECT_FALSE(log.contains("mlo-speak"));
  EXPECT_EQ(script.calls.size(), 3u);

  // A synthesis that throws fails its chunk only.
  Script throwing;
  throwing.during = [] { throw std::runtime_error("out of memory for the latent"); };
  TtsPlayer p2;
  run_chunks("One.", "en", clock.now(), 10, 10, core::CancelFlag(), p2, throwing.synthesizer(), clock);
  EXPECT_TRUE(p2.done);
  EXPECT_TRUE(log.contains("tts: chunk synthesis failed: out of memory for the latent"));
}

TEST(TtsSynthesis, TimingLineAfterTheFirstChunk) {
  core::FakeClock clock;
  LogCapture log;
  Script script;
  const std::string text = "First sentence is here. " + std::string(80, 'x') + ".";
  const auto plan = plan_chunks(text, "en");
  ASSERT_EQ(plan.size(), 2u);
  for (const auto& c : plan) script.results.emplace(c, audio({}, 0.0f));
  script.results.insert_or_assign(plan[0], audio({1, 2}, 0.0f));  // T = 0: nothing queued, line still written
  script.during = [&] { clock.advance(std::chrono::milliseconds(250)); };
  TtsPlayer player;
  run_chunks(text, "en", clock.now(), 10, 10, core::CancelFlag(), player, script.synthesizer(), clock);
  EXPECT_TRUE(player.samples.empty());
  EXPECT_TRUE(log.contains(" INFO mlo-speak first_audio_ms=250 chars=105 chunks=2 first_chunk_chars=23"))
      << ::testing::PrintToString(log.lines());

  TtsPlayer empty;
  run_chunks("  ", "en", clock.now(), 10, 10, core::CancelFlag(), empty, script.synthesizer(), clock);
  EXPECT_TRUE(empty.done);
}

TEST(TtsSynthesis, StopEndsTheRunAndMarksItDone) {
  core::FakeClock clock;
  Script script;
  core::CancelFlag stop;
  script.results.emplace("One.", audio({1}, 1.0f));
  script.results.emplace("Two.", audio({2}, 1.0f));
  script.during = [&] { stop.cancel(); };  // arrives while the first chunk is synthesised
  TtsPlayer player;
  run_chunks(kThree, "en", clock.now(), 10, 10, stop, player, script.synthesizer(), clock);
  EXPECT_EQ(queued(player), (std::vector<float>{1}));
  EXPECT_EQ(script.calls, (std::vector<std::string>{"One."}));
  EXPECT_TRUE(player.done);
}

TEST(TtsSynthesis, WaitsWhileSixSecondsAreQueued) {
  core::FakeClock clock;
  Script script;
  script.results.emplace("One.", audio({1}, 1.0f));
  script.results.emplace("Two.", audio({2}, 1.0f));
  script.results.emplace("Three.", audio({3}, 1.0f));
  TtsPlayer player;
  player.samples.assign(61, 0.0f);  // more than 6 s at 10 Hz
  std::thread run([&] {
    run_chunks(kThree, "en", clock.now(), 10, 10, core::CancelFlag(), player, script.synthesizer(), clock);
  });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_TRUE(script.calls.empty());
  {
    std::lock_guard lock(player.mutex);
    player.samples.clear();
  }
  clock.advance(kRoomPoll);
  run.join();
  EXPECT_EQ(script.calls.size(), 3u);

  // A stop while waiting ends the run without synthesising anything.
  TtsPlayer full;
  full.samples.assign(61, 0.0f);
  core::CancelFlag stop;
  Script unused;
  std::thread stopped(
      [&] { run_chunks(kThree, "en", clock.now(), 10, 10, stop, full, unused.synthesizer(), clock); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  stop.cancel();
  stopped.join();
  EXPECT_TRUE(unused.calls.empty());
  EXPECT_TRUE(full.done);
}

}  // namespace
}  // namespace murmelo::tts
