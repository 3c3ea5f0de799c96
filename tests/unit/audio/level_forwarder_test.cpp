// The audio-level forwarder: one event per 33 ms window at most, carrying the window's maxima.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/level_forwarder.h"
#include "log_capture.h"
#include "recording_event_sink.h"

namespace murmelo::audio {
namespace {

using namespace std::chrono_literals;

// Hands out one scripted instant per reading of the clock: the forwarder reads it once at start and
// once per item received, so each item is stamped with its own arrival time.
class ScriptedClock final : public core::Clock {
 public:
  explicit ScriptedClock(std::vector<Duration> times) {
    for (const Duration t : times) times_.push_back(Instant(std::chrono::hours(1)) + t);
  }
  Instant now() const override {
    const Instant t = times_.front();
    if (times_.size() > 1) times_.pop_front();
    return t;
  }
  UtcTime utc_now() const override { return {}; }

 protected:
  bool wait_once(std::unique_lock<std::mutex>&, std::condition_variable_any&, Instant) override {
    return false;
  }

 private:
  mutable std::deque<Instant> times_;
};

// Fails its first emit with `failure`, then records like any other sink.
class FailFirstSink final : public testing::RecordingEventSink {
 public:
  explicit FailFirstSink(std::optional<std::string> failure) : failure_(std::move(failure)) {}
  core::Status emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    if (std::optional<std::string> failure = std::exchange(failure_, std::nullopt))
      return core::Error(*failure);
    return RecordingEventSink::emit(event, payload);
  }

 private:
  std::optional<std::string> failure_;
};

struct Arrival {
  core::Clock::Duration at;
  AudioLevel reading;
};

// Runs the forwarder over `arrivals` (the clock starts at 0) until the channel ends; returns the payloads.
std::vector<std::string> forward(const std::vector<Arrival>& arrivals,
                                 std::optional<std::string> first_emit_failure = std::nullopt) {
  std::vector<core::Clock::Duration> times = {0ms};
  auto [tx, rx] = core::make_bounded<AudioLevel>(kLevelChannelCapacity);
  for (const Arrival& a : arrivals) {
    times.push_back(a.at);
    EXPECT_TRUE(tx.try_send(a.reading));
  }
  tx = LevelSender();
  ScriptedClock clock(times);
  auto sink = std::make_shared<FailFirstSink>(std::move(first_emit_failure));
  forward_audio_levels(sink, std::move(rx), clock);
  std::vector<std::string> payloads;
  for (const auto& e : sink->events()) {
    EXPECT_EQ(e.name, "pipeline://audio-level");
    payloads.push_back(e.payload.dump());
  }
  return payloads;
}

TEST(ForwardAudioLevels, WindowsOfThirtyThreeMilliseconds) {
  struct Case {
    std::string name;
    std::vector<Arrival> arrivals;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"the first item goes out at once", {{0ms, {0.25f, 0.5f}}}, {R"({"level":0.25,"peak":0.5})"}},
      {"32 ms is too early, 33 ms is due",
       {{0ms, {0.25f, 0.25f}}, {32ms, {0.5f, 0.5f}}, {33ms, {0.125f, 0.125f}}},
       {R"({"level":0.25,"peak":0.25})", R"({"level":0.5,"peak":0.5})"}},
      {"the largest level since the last event, the triggering item included",
       {{0ms, {0.0f, 0.0f}},
        {10ms, {0.1f, 0.1f}},
        {20ms, {0.5f, 0.2f}},
        {30ms, {0.2f, 0.3f}},
        {40ms, {0.3f, 0.4f}}},
       {R"({"level":0.0,"peak":0.0})", R"({"level":0.5,"peak":0.4})"}},
      {"level and peak maxima come from different items",
       {{0ms, {0.0f, 0.0f}}, {5ms, {0.9f, 0.1f}}, {50ms, {0.1f, 0.8f}}},
       {R"({"level":0.0,"peak":0.0})", R"({"level":0.9,"peak":0.8})"}},
      {"what was left after the last event goes out with the next capture's first item",
       {{0ms, {0.1f, 0.1f}}, {20ms, {0.7f, 0.7f}}, {5s, {0.2f, 0.2f}}},
       {R"({"level":0.1,"peak":0.1})", R"({"level":0.7,"peak":0.7})"}},
      {"32-bit readings print as such", {{0ms, {0.70710677f, 1.0f}}}, {R"({"level":0.70710677,"peak":1.0})"}},
      {"nothing received, nothing sent", {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(forward(c.arrivals), c.events) << c.name;
}

TEST(ForwardAudioLevels, ANaNReadingNeverWinsTheWindow) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(forward({{0ms, {0.0f, 0.0f}}, {10ms, {0.3f, 0.3f}}, {40ms, {kNaN, kNaN}}}),
            (std::vector<std::string>{R"({"level":0.0,"peak":0.0})", R"({"level":0.3,"peak":0.3})"}));
}

TEST(ForwardAudioLevels, AFailedSendIsTracedAndTheWindowStillResets) {
  testing::LogCapture logs;
  // The first event fails; the task goes on, and the next event starts from (0, 0), not from 0.9.
  EXPECT_EQ(forward({{0ms, {0.9f, 0.9f}}, {10ms, {0.1f, 0.05f}}, {40ms, {0.05f, 0.2f}}}, "no windows"),
            std::vector<std::string>{R"({"level":0.1,"peak":0.2})"});
  EXPECT_TRUE(logs.contains("TRACE level emit failed: no windows"));
}

}  // namespace
}  // namespace murmelo::audio
