// Cue playback and the output-device choice on the fake device layer, with the pause on a fake clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "audio/cue_playback.h"
#include "audio/devices.h"
#include "log_capture.h"
#include "platform/audio_host_fake.h"

namespace murmelo::audio {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

// Stereo float at 48000 Hz unless a case says otherwise; tests set an error field on the result to
// make one step fail.
platform::FakeDeviceSetup device(std::optional<std::string> name,
                                 platform::StreamConfig config = {2, 48000, platform::SampleFormat::F32}) {
  platform::FakeDeviceSetup setup;
  setup.name = std::move(name);
  setup.config = config;
  return setup;
}

// play_cue on its own thread, as on the blocking pool; the test fills the stream while it sleeps.
class Player {
 public:
  // The thread uses host and clock by reference, so both must outlive the Player and tests declare
  // them first; name and kind are copied into the thread.
  Player(platform::FakeAudioHost& host, core::FakeClock& clock, std::optional<std::string> name, CueKind kind)
      : clock_(clock), thread_([&host, &clock, name, kind] { play_cue(host, clock, name, kind); }) {}
  // A failed ASSERT leaves the test early, and destroying a joinable std::thread terminates the
  // process, so the destructor has to finish playback too.
  ~Player() { finish(); }

  // Waits until play_cue is in its pause, when the stream exists and can be filled from the test's
  // thread. Tests call it before finish(), so that the clock moves after the pause has begun.
  bool sleeping() { return clock_.wait_for_sleepers(1); }
  void finish() {
    // Makes a second call harmless: a test may finish by hand, and the destructor then finds
    // nothing to join.
    if (!thread_.joinable()) return;
    clock_.advance(kCuePause);
    thread_.join();
  }

 private:
  core::FakeClock& clock_;
  std::thread thread_;
};

TEST(CuePlayback, StereoFloatDeviceGetsEachCueSampleOnBothChannelsThenSilence) {
  platform::FakeAudioHost host;
  core::FakeClock clock;
  host.set_default_output(device("Speakers"));
  Player player(host, clock, std::nullopt, CueKind::Start);
  ASSERT_TRUE(player.sleeping());
  std::shared_ptr<platform::FakeStream> stream = host.last_stream();
  ASSERT_TRUE(stream->playing());
  EXPECT_EQ(stream->config(), (platform::StreamConfig{2, 48000, platform::SampleFormat::F32}));

  std::vector<float> played;
  // Six buffers of 1920 values are 5760 stereo frames. The cue has 5280, so it ends halfway
  // through the sixth buffer and 480 silent frames follow; the read position has to carry over
  // between buffers.
  for (int i = 0; i < 6; ++i) {
    const std::vector<float> buffer = stream->fill_f32(1920);
    played.insert(played.end(), buffer.begin(), buffer.end());
  }
  const std::vector<float> cue = render_cue(CueKind::Start, 48000);
  ASSERT_EQ(cue.size(), 5280u);
  for (std::size_t frame = 0; frame < played.size() / 2; ++frame) {
    const float want = frame < cue.size() ? cue[frame] : 0.0f;
    ASSERT_EQ(played[2 * frame], want) << frame;
    ASSERT_EQ(played[2 * frame + 1], want) << frame;
  }

  // Released exactly at the end of the fixed pause, not before.
  clock.advance(kCuePause - 1ns);
  // One nanosecond short of the pause the sleeper is still waiting, so the stream must still be
  // held. The later finish() joins the thread, so released() is read after play_cue has returned.
  EXPECT_EQ(clock.sleepers(), 1u);
  EXPECT_FALSE(stream->released());
  clock.advance(1ns);
  player.finish();
  EXPECT_TRUE(stream->released());
}

TEST(CuePlayback, SampleFormatsAndFrameShapes) {
  const std::vector<float> cue = render_cue(CueKind::Stop, 16000);
  // Scales by 32768 and truncates: the cue's limit of 0.16 gives 5242.88 and so 5242, the bound
  // checked below. U16 output is the same value shifted by 32768, which makes its silence 32768
  // rather than 0.
  const auto i16 = [](float s) { return static_cast<int16_t>(std::trunc(s * 32768.0f)); };

  platform::FakeAudioHost host;
  core::FakeClock clock;
  {
    host.set_default_output(device("Mono I16", {1, 16000, platform::SampleFormat::I16}));
    // The closing brace of each block destroys its Player, and so joins the thread, before the
    // next block replaces the default device.
    Player player(host, clock, std::nullopt, CueKind::Stop);
    ASSERT_TRUE(player.sleeping());
    const std::vector<int16_t> out = host.last_stream()->fill_i16(cue.size() + 10);
    for (std::size_t i = 0; i < cue.size(); ++i) ASSERT_EQ(out[i], i16(cue[i])) << i;
    for (std::size_t i = cue.size(); i < out.size(); ++i) ASSERT_EQ(out[i], 0) << i;
    for (const int16_t v : out) ASSERT_LE(std::abs(v), 5242);
  }
  {
    host.set_default_output(device("Mono U16", {1, 16000, platform::SampleFormat::U16}));
    Player player(host, clock, std::nullopt, CueKind::Stop);
    ASSERT_TRUE(player.sleeping());
    const std::vector<uint16_t> out = host.last_stream()->fill_u16(cue.size() + 10);
    for (std::size_t i = 0; i < cue.size(); ++i) ASSERT_EQ(out[i], i16(cue[i]) + 32768) << i;
    for (std::size_t i = cue.size(); i < out.size(); ++i) ASSERT_EQ(out[i], 32768) << i;
  }
  {
    // No channels: one sample per frame.
    host.set_default_output(device("Odd", {0, 16000, platform::SampleFormat::F32}));
    Player player(host, clock, std::nullopt, CueKind::Stop);
    ASSERT_TRUE(player.sleeping());
    EXPECT_EQ(host.last_stream()->fill_f32(4), (std::vector<float>{cue[0], cue[1], cue[2], cue[3]}));
  }
  {
    // A buffer that ends in a partial frame fills it like a whole one.
    host.set_default_output(device("Three", {3, 16000, platform::SampleFormat::F32}));
    Player player(host, clock, std::nullopt, CueKind::Stop);
    ASSERT_TRUE(player.sleeping());
    // Five values hold one full frame and two thirds of the next. The cut frame uses up cue[1], so
    // the following buffer starts at cue[2] instead of finishing it.
    EXPECT_EQ(host.last_stream()->fill_f32(5), (std::vector<float>{cue[0], cue[0], cue[0], cue[1], cue[1]}));
    EXPECT_EQ(host.last_stream()->fill_f32(3), (std::vector<float>{cue[2], cue[2], cue[2]}));
  }
}

// Each case breaks one step. The play failure alone comes after a stream was built, so there the
// stream has to be released. play_cue runs on the test's own thread, where a pause would hang
// because nothing else advances the clock.
TEST(CuePlayback, FailuresAreLoggedAndNothingIsLeftOpen) {
  struct Case {
    std::string name;
    std::optional<platform::FakeDeviceSetup> default_output;
    std::string warning;
    bool builds_stream;
  };
  platform::FakeDeviceSetup no_config = device("Out");
  no_config.config_error = "gone";
  platform::FakeDeviceSetup no_build = device("Out");
  no_build.build_error = "refused";
  platform::FakeDeviceSetup no_play = device("Out");
  no_play.play_error = "stuck";
  const std::vector<Case> cases = {
      {"no device", std::nullopt, "WARN cue: no default output device", false},
      {"config", no_config, "WARN cue: default_output_config: gone", false},
      {"i32", device("Out", {2, 48000, platform::SampleFormat::I32}),
       "WARN cue: unsupported output format I32", false},
      {"build", no_build, "WARN cue: build_output_stream: refused", false},
      {"play", no_play, "WARN cue: play: stuck", true},
  };
  for (const Case& c : cases) {
    platform::FakeAudioHost host;
    core::FakeClock clock;
    LogCapture log;
    host.set_default_output(c.default_output);
    // No pause after a failure: this returns without the clock moving.
    play_cue(host, clock, std::nullopt, CueKind::Start);
    EXPECT_TRUE(log.contains(c.warning)) << c.name;
    EXPECT_EQ(host.streams().size(), c.builds_stream ? 1u : 0u) << c.name;
    if (c.builds_stream) {
      EXPECT_TRUE(host.last_stream()->released()) << c.name;
    }
  }
}

TEST(CuePlayback, AStreamErrorIsLoggedAndPlaybackGoesOn) {
  platform::FakeAudioHost host;
  core::FakeClock clock;
  LogCapture log;
  host.set_outputs({device("Speakers"), device("Headphones", {1, 8000, platform::SampleFormat::F32})});
  host.set_default_output(device("Speakers"));
  // The spaces are trimmed before the match, so this opens Headphones and not the default.
  Player player(host, clock, " Headphones ", CueKind::Start);
  ASSERT_TRUE(player.sleeping());
  std::shared_ptr<platform::FakeStream> stream = host.last_stream();
  EXPECT_EQ(stream->device_name(), "Headphones");
  // The error arrives during the pause; it must be logged without closing the stream, which can
  // still be filled afterwards.
  ASSERT_TRUE(stream->fail(platform::StreamError{platform::StreamError::Kind::BackendSpecific, "underrun"}));
  EXPECT_TRUE(log.contains("WARN cue stream error: underrun"));
  EXPECT_FALSE(stream->released());
  EXPECT_EQ(stream->fill_f32(2).size(), 2u);
}

// Case counts in the match, so "speakers" does not find Speakers, and a blank name means the
// default without a warning. Quotes inside a name are escaped in the log.
TEST(SelectOutputDevice, ExactNameAfterTrimmingElseTheDefault) {
  struct Case {
    std::optional<std::string> wanted;
    std::string chosen;
    std::string warning;  // empty: no warning
  };
  const std::vector<Case> cases = {
      {std::nullopt, "System Out", ""},
      {"  \t", "System Out", ""},
      {" Headphones\n", "Headphones", ""},
      {"speakers", "System Out",
       "WARN tts: output device \"speakers\" not found — falling back to the system default"},
      {"say \"hi\"", "System Out",
       "WARN tts: output device \"say \\\"hi\\\"\" not found — falling back to the system default"},
  };
  platform::FakeAudioHost host;
  // System Out is not in the list, so getting it proves that the default was used. The nameless
  // device comes first, so the search has to go past it to reach Headphones.
  host.set_outputs({device(std::nullopt), device("Speakers"), device("Headphones")});
  host.set_default_output(device("System Out"));
  for (const Case& c : cases) {
    // A capture per case keeps one case's warning out of the next, which the check for no lines
    // relies on.
    LogCapture log;
    core::Result<std::unique_ptr<platform::OutputDevice>> chosen = select_output_device(host, c.wanted);
    ASSERT_TRUE(chosen) << c.chosen;
    EXPECT_EQ((*chosen)->name().value(), c.chosen);
    if (c.warning.empty()) {
      EXPECT_TRUE(log.lines().empty()) << c.chosen;
    } else {
      EXPECT_TRUE(log.contains(c.warning)) << c.warning;
    }
  }
}

TEST(SelectOutputDevice, ListFailureUsesTheDefaultAndNoDefaultFails) {
  platform::FakeAudioHost host;
  host.set_output_list_error("server gone");
  host.set_default_output(device("System Out"));
  LogCapture log;
  core::Result<std::unique_ptr<platform::OutputDevice>> chosen =
      select_output_device(host, std::string("Speakers"));
  ASSERT_TRUE(chosen);
  EXPECT_EQ((*chosen)->name().value(), "System Out");
  EXPECT_TRUE(log.contains("WARN tts: could not enumerate output devices (server gone) — using default"));

  // The listing error is still set, so the test also shows that the missing default is what gets
  // reported.
  host.set_default_output(std::nullopt);
  chosen = select_output_device(host, std::nullopt);
  ASSERT_FALSE(chosen);
  EXPECT_EQ(chosen.error().to_string(), "no default output device");
}

}  // namespace
}  // namespace murmelo::audio
