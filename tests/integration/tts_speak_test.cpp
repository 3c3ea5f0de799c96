// Whole utterances through the real ONNX Runtime on the synthetic voice bundle, played into the scripted
// audio layer, with the watchdog on the fake clock: status sequences, replacement, stop, failures and the
// engine's caches.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <thread>

#include "fake_speak_host.h"
#include "log_capture.h"
#include "platform/audio_host_fake.h"
#include "test_support.h"
#include "tts/speak.h"
#include "tts/synthesis.h"

namespace murmelo::tts {
namespace {

namespace fs = std::filesystem;
using Events = std::vector<std::string>;
using murmelo::testing::FakeSpeakHost;
using murmelo::testing::LogCapture;
using murmelo::testing::TempDir;

const fs::path kBundle = MURMELO_TTS_TEST_BUNDLE_DIR;

platform::FakeDeviceSetup speakers() {
  platform::FakeDeviceSetup d;
  d.name = "Speakers";
  d.config = {2, 48000, platform::SampleFormat::F32};
  return d;
}

// What the fixture plays for "Hello world." at 48 kHz: 21 tokens of 0.05 s give 1.05 s, 25 200 samples of
// the 500 Hz tone at 24 kHz, doubled by the rate conversion.
std::vector<float> hello_world_at_48k(float volume) {
  std::vector<float> model;
  for (size_t i = 0; i < 53 * 480; ++i) {
    model.push_back(static_cast<float>(
        0.5 * std::sin(2.0 * std::numbers::pi * 500.0 * static_cast<double>(i % 480) / 24000.0)));
  }
  model.resize(static_cast<size_t>(21.0f * 0.05f * 24000.0f));
  std::vector<float> out = resample_linear(model, 24000, 48000);
  for (float& v : out) v *= volume;
  return out;
}

bool wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

struct SpeakFixture {
  SpeakFixture() {
    fs::create_directories(home.path() / "models");
    fs::copy(kBundle, home.path() / "models" / "supertonic-3", fs::copy_options::recursive);
    audio->set_default_output(speakers());
    service->set_engine(open_tts_engine(home.path(), audio));
  }
  // A watchdog still waiting on the fake clock wakes on the stop, so the pool can join it.
  ~SpeakFixture() { service->stop_speech(); }

  fs::path bundle_file(const std::string& name) const {
    return home.path() / "models" / "supertonic-3" / name;
  }

  // Waits for the synthesis run of a text of `chars` bytes to have queued its first chunk.
  static void wait_for_first_audio(const LogCapture& log, size_t chars) {
    const std::string fields = " chars=" + std::to_string(chars) + " ";
    ASSERT_TRUE(wait_until([&] {
      for (const auto& l : log.lines()) {
        if (l.find("mlo-speak first_audio_ms=") != std::string::npos && l.find(fields) != std::string::npos) {
          return true;
        }
      }
      return false;
    }));
  }

  // Plays the stream until the watchdog reports the end: one frame per 120 ms look.
  std::vector<float> play_to_the_end(platform::FakeStream& stream, size_t events_at_end) {
    std::vector<float> heard;
    for (int i = 0; i < 1000 && host->events().size() < events_at_end; ++i) {
      const std::vector<float> block = stream.fill_f32(2 * 60000);
      heard.insert(heard.end(), block.begin(), block.end());
      clock.advance(kMonitorPoll);
      host->wait_for_events(events_at_end, std::chrono::milliseconds(20));
    }
    return heard;
  }

  TempDir home;
  core::FakeClock clock;
  core::BlockingPool pool{8};
  std::shared_ptr<platform::FakeAudioHost> audio = std::make_shared<platform::FakeAudioHost>();
  std::shared_ptr<FakeSpeakHost> host = std::make_shared<FakeSpeakHost>();
  std::shared_ptr<SpeakService> service = std::make_shared<SpeakService>(host, clock, pool);
};

TEST(TtsSpeak, UtterancePlaysToItsEndThenGoesIdle) {
  SpeakFixture f;
  LogCapture log;
  settings::AppSettings settings = settings::AppSettings::defaults();
  settings.tts_volume = 0.5f;
  f.host->set_settings(settings);

  ASSERT_TRUE(speak(f.service, "  Hello world.\n"));
  f.wait_for_first_audio(log, 12);
  EXPECT_TRUE(log.contains(" INFO mlo-speak first_audio_ms=0 chars=12 chunks=1 first_chunk_chars=12"));

  const std::shared_ptr<platform::FakeStream> stream = f.audio->last_stream();
  EXPECT_EQ(stream->device_name(), "Speakers");
  const std::vector<float> heard = f.play_to_the_end(*stream, 4);
  EXPECT_EQ(f.host->events(), (Events{"flag on", "speaking", "flag off", "idle"}));
  EXPECT_FALSE(f.host->speaking_flag);

  // Every frame carries the mono sample on both channels; the sound is exactly the chunk, then silence.
  const std::vector<float> want = hello_world_at_48k(0.5f);
  ASSERT_GE(heard.size(), 2 * want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_NEAR(heard[2 * i], want[i], 1e-6f) << i;
    ASSERT_EQ(heard[2 * i + 1], heard[2 * i]) << i;
  }
  for (size_t i = 2 * want.size(); i < heard.size(); ++i) ASSERT_EQ(heard[i], 0.0f) << i;
  EXPECT_FALSE(stream->released());  // the stream stays until the next stop
}

TEST(TtsSpeak, NewerUtteranceReplacesTheOneSpeakingAndOnlyItEnds) {
  SpeakFixture f;
  LogCapture log;
  ASSERT_TRUE(speak(f.service, "First utterance."));
  ASSERT_TRUE(speak(f.service, "Hello world."));
  EXPECT_TRUE(f.audio->streams()[0]->released());
  f.wait_for_first_audio(log, 12);
  f.play_to_the_end(*f.audio->last_stream(), 6);
  EXPECT_EQ(f.host->events(), (Events{"flag on", "speaking", "flag on", "speaking", "flag off", "idle"}));
  EXPECT_FALSE(f.host->wait_for_events(7, std::chrono::milliseconds(200)));
}

TEST(TtsSpeak, StopSpeechAndCancelEndTheUtterance) {
  {  // stop_speech: one idle from the stop, none from the watchdog
    SpeakFixture f;
    ASSERT_TRUE(speak(f.service, "Hello world."));
    f.service->stop_speech();
    EXPECT_TRUE(f.audio->last_stream()->released());
    EXPECT_EQ(f.host->events(), (Events{"flag on", "speaking", "flag off", "idle"}));
    EXPECT_FALSE(f.host->wait_for_events(5, std::chrono::milliseconds(200)));
  }
  {  // the cancel command stops the playback without a new generation: the watchdog reports idle itself
    SpeakFixture f;
    ASSERT_TRUE(speak(f.service, "Hello world."));
    f.service->stop_playback();
    EXPECT_TRUE(f.host->wait_for_events(4));
    EXPECT_EQ(f.host->events(), (Events{"flag on", "speaking", "flag off", "idle"}));
  }
}

TEST(TtsSpeak, StopWhileTheOutputOpensLeavesNothingPlaying) {
  SpeakFixture f;
  f.audio->set_on_next_build([&] { f.service->stop_speech(); });
  ASSERT_TRUE(speak(f.service, "Hello world."));
  EXPECT_TRUE(f.audio->last_stream()->released());
  EXPECT_EQ(f.host->events(), (Events{"flag on", "speaking", "flag off", "idle"}));
  EXPECT_FALSE(f.host->wait_for_events(5, std::chrono::milliseconds(200)));
}

TEST(TtsSpeak, AnOvertakenUtteranceFailsWithoutTouchingTheNewerOne) {
  SpeakFixture f;
  settings::AppSettings f3 = settings::AppSettings::defaults();
  f3.tts_voice = 7;
  f.host->set_settings(f3);
  fs::remove(f.bundle_file("voice_styles/F3.json"));
  // While the first utterance opens its output, a second one (in voice M1) starts and plays.
  f.audio->set_on_next_build([&] {
    f.host->set_settings(settings::AppSettings::defaults());
    EXPECT_TRUE(speak(f.service, "Hello world."));
  });
  const core::Status first = speak(f.service, "Hallo.");
  EXPECT_EQ(first.error().chain().front(),
            "open voice style " + f.bundle_file("voice_styles/F3.json").string());
  const auto streams = f.audio->streams();
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_FALSE(streams[0]->released());  // the second utterance's, built inside the first one's build
  EXPECT_TRUE(streams[1]->released());
  EXPECT_EQ(f.host->events(), (Events{"flag on", "speaking", "flag on", "speaking"}));
}

// A recording capture owns the status; the speaking flag still follows the speech, so Esc and the cues
// see exactly what plays.
TEST(TtsSpeak, WhileACaptureRecordsTheStatusIsLeftAloneAndTheFlagFollowsTheSpeech) {
  {  // speech started and stopped during the capture
    SpeakFixture f;
    f.host->recording = true;
    ASSERT_TRUE(speak(f.service, "Hello world."));
    EXPECT_TRUE(f.audio->last_stream()->playing());
    EXPECT_TRUE(f.host->speaking_flag);
    f.service->stop_speech();
    EXPECT_TRUE(f.audio->last_stream()->released());
    EXPECT_EQ(f.host->events(), (Events{"flag on", "flag off"}));
    EXPECT_FALSE(f.host->wait_for_events(3, std::chrono::milliseconds(200)));
  }
  {  // speech that ends by itself while a capture records: no idle, but the flag is down
    SpeakFixture f;
    LogCapture log;
    ASSERT_TRUE(speak(f.service, "Hello world."));
    f.host->recording = true;
    f.wait_for_first_audio(log, 12);
    f.play_to_the_end(*f.audio->last_stream(), 3);
    EXPECT_EQ(f.host->events(), (Events{"flag on", "speaking", "flag off"}));
    EXPECT_FALSE(f.host->speaking_flag);
  }
}

// An utterance whose end never comes (the device stopped asking for samples) is ended at its ceiling, and
// its sound with it: nothing plays on under "idle".
TEST(TtsSpeak, TheCeilingStopsThePlaybackItReportsEnded) {
  SpeakFixture f;
  LogCapture log;
  ASSERT_TRUE(speak(f.service, "Hello world."));
  const std::shared_ptr<platform::FakeStream> stream = f.audio->last_stream();
  for (int i = 0; i < 100 && f.host->events().size() < 4; ++i) {
    f.clock.advance(std::chrono::seconds(1));
    f.host->wait_for_events(4, std::chrono::milliseconds(20));
  }
  EXPECT_EQ(f.host->events(), (Events{"flag on", "speaking", "flag off", "idle"}));
  EXPECT_TRUE(log.contains("WARN tts monitor hit its 30s ceiling — forcing idle"));
  EXPECT_TRUE(stream->released());
  EXPECT_FALSE(f.host->speaking_flag);
}

TEST(TtsSpeak, FailuresEndAtOnceAndStopWhatWasPlaying) {
  {  // a voice style that cannot be loaded ends the utterance now, not at the ceiling
    SpeakFixture f;
    LogCapture log;
    settings::AppSettings settings = settings::AppSettings::defaults();
    settings.languages = {"de-AT"};
    settings.tts_voice_by_language = {{"DE", 7}};  // F3
    f.host->set_settings(settings);
    fs::remove(f.bundle_file("voice_styles/F3.json"));
    const core::Status failed = speak(f.service, "Hallo.");
    const std::string path = f.bundle_file("voice_styles/F3.json").string();
    EXPECT_EQ(failed.error().chain().front(), "open voice style " + path);
    EXPECT_EQ(f.host->events(), (Events{"flag on", "speaking", "flag off", "idle"}));
    EXPECT_TRUE(log.contains("WARN tts: voice style load failed: open voice style " + path));
    EXPECT_TRUE(f.audio->last_stream()->released());
  }
  {  // a speak that fails its bundle check stops the utterance still playing
    SpeakFixture f;
    ASSERT_TRUE(speak(f.service, "Hello world."));
    fs::remove(f.bundle_file("onnx/tts.json"));
    const core::Status failed = speak(f.service, "Again.");
    EXPECT_EQ(failed.error().to_string(), "TTS bundle missing — download a voice (expected files under " +
                                              f.bundle_file("onnx").string() + ")");
    EXPECT_TRUE(f.audio->last_stream()->released());
    EXPECT_EQ(f.host->events(), (Events{"flag on", "speaking", "flag on", "speaking", "flag off", "idle"}));
    EXPECT_FALSE(f.host->wait_for_events(7, std::chrono::milliseconds(200)));
  }
  {  // no output device
    SpeakFixture f;
    f.audio->set_default_output(std::nullopt);
    EXPECT_EQ(speak(f.service, "Hello.").error().to_string(), "no default output device");
    EXPECT_EQ(f.host->events(), (Events{"flag on", "speaking", "flag off", "idle"}));
  }
}

TEST(TtsSpeak, VoiceArrivesWithoutARestart) {
  SpeakFixture f;
  const std::shared_ptr<TtsEngine> engine = f.service->engine();
  f.service->set_engine(nullptr);
  EXPECT_EQ(speak(f.service, "Hello.").error().to_string(), kTtsUnavailable);
  f.service->set_engine(engine);
  EXPECT_TRUE(speak(f.service, "Hello."));
}

TEST(TtsEngineCaches, ModelsAndStylesAreLoadedOnceAndKept) {
  SpeakFixture f;
  LogCapture log;
  const std::shared_ptr<TtsEngine> engine = f.service->engine();

  // Two loads at once share one model set.
  std::shared_ptr<TtsModels> a;
  std::shared_ptr<TtsModels> b;
  std::thread t([&] { a = engine->load_tts_models().value(); });
  b = engine->load_tts_models().value();
  t.join();
  EXPECT_EQ(a, b);
  fs::remove(f.bundle_file("onnx/tts.json"));  // never read again
  EXPECT_EQ(engine->load_tts_models().value(), a);

  // One style is kept: M1 twice reads one file, M1 → F2 → M1 reads three.
  const fs::path styles = engine->style_folder();
  const auto m1 = engine->load_voice_style(styles / "M1.json").value();
  fs::rename(styles / "M1.json", styles / "M1.saved");
  EXPECT_EQ(engine->load_voice_style(styles / "M1.json").value(), m1);
  EXPECT_TRUE(engine->load_voice_style(styles / "F2.json"));
  EXPECT_FALSE(engine->load_voice_style(styles / "M1.json"));
  fs::rename(styles / "M1.saved", styles / "M1.json");

  // The warm-up fills both caches; a failed style load keeps the model set.
  SpeakFixture warm;
  warm_tts(*warm.service);
  EXPECT_TRUE(log.contains("INFO warm_tts: voice ready in 0 ms"));
  fs::remove(warm.bundle_file("voice_styles/M1.json"));
  warm_tts(*warm.service);
  EXPECT_TRUE(log.contains("WARN warm_tts failed: TTS bundle missing"));
}

}  // namespace
}  // namespace murmelo::tts
