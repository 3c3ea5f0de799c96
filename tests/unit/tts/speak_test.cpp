// The speak service without a model run: blank texts, the missing voice, a bundle that went away or does
// not load, stop, the watchdog on the fake clock, ceilings and the clamps of volume and pace.
#include "tts/speak.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "fake_speak_host.h"
#include "log_capture.h"
#include "platform/audio_host_fake.h"
#include "test_support.h"

namespace murmelo::tts {
namespace {

namespace fs = std::filesystem;
using Events = std::vector<std::string>;
using murmelo::testing::FakeSpeakHost;
using murmelo::testing::LogCapture;
using murmelo::testing::TempDir;

constexpr char kNoVoice[] = "error: I don't have my voice yet — grab the voice files in Settings → Voice.";

struct Fixture {
  Fixture()
      : host(std::make_shared<FakeSpeakHost>()), service(std::make_shared<SpeakService>(host, clock, pool)) {}

  // An engine over a bundle folder in `dir` holding only the files named.
  std::shared_ptr<TtsEngine> engine_with(const std::vector<std::string>& files) {
    for (const std::string& f : files) testing::write_file(dir.path() / f, "");
    return std::make_shared<TtsEngine>(dir.path() / "onnx", dir.path() / "voice_styles",
                                       std::make_shared<platform::FakeAudioHost>());
  }

  core::FakeClock clock;
  core::BlockingPool pool{8};
  TempDir dir;
  std::shared_ptr<FakeSpeakHost> host;
  std::shared_ptr<SpeakService> service;
};

std::vector<std::string> whole_bundle() {
  std::vector<std::string> files;
  for (std::string_view f : catalogue::kTtsModelFiles) files.push_back("onnx/" + std::string(f));
  files.push_back("voice_styles/M1.json");
  return files;
}

TEST(Speak, BlankTextsChangeNothing) {
  Fixture f;
  for (const char* text : {"", "   ", "\n\r\n", "\u3000\t"}) EXPECT_TRUE(speak(f.service, text)) << text;
  EXPECT_TRUE(f.host->events().empty());
  EXPECT_EQ(f.service->generation(), 0u);
}

TEST(Speak, WithoutAVoiceEveryUtteranceReportsIt) {
  Fixture f;
  const core::Status first = speak(f.service, "Hello");
  EXPECT_EQ(first.error().to_string(), "TTS unavailable");
  EXPECT_EQ(f.host->events(), (Events{"flag off", kNoVoice}));
  EXPECT_EQ(f.service->generation(), 0u);

  // While a capture records, the capture owns the status; nothing speaks, so the flag is down.
  f.host->clear();
  f.host->recording = true;
  EXPECT_EQ(speak(f.service, "Hello").error().to_string(), "TTS unavailable");
  EXPECT_EQ(f.host->events(), (Events{"flag off"}));
}

TEST(Speak, BundleGoneOrBrokenFailsWithSpeakingThenIdle) {
  Fixture f;
  f.service->set_engine(f.engine_with({}));
  const core::Status missing = speak(f.service, "Hello");
  EXPECT_EQ(missing.error().to_string(), "TTS bundle missing — download a voice (expected files under " +
                                             (f.dir.path() / "onnx").string() + ")");
  EXPECT_EQ(f.host->events(), (Events{"flag on", "speaking", "flag off", "idle"}));
  EXPECT_EQ(f.service->generation(), 1u);

  // All files present but the configuration unreadable: the loader's error.
  f.host->clear();
  f.service->set_engine(f.engine_with(whole_bundle()));
  const core::Status broken = speak(f.service, "Hello");
  EXPECT_EQ(broken.error().chain().front(), "parse " + (f.dir.path() / "onnx" / "tts.json").string());
  EXPECT_EQ(f.host->events(), (Events{"flag on", "speaking", "flag off", "idle"}));

  f.host->clear();
  f.host->recording = true;
  EXPECT_FALSE(speak(f.service, "Hello"));
  EXPECT_EQ(f.host->events(), (Events{"flag on", "flag off"}));
}

// During a capture the speech still stops and the flag with it; only the status is the capture's.
TEST(Speak, StopSpeechAdvancesTheGenerationAndSendsIdleUnlessRecording) {
  Fixture f;
  f.service->stop_speech();
  EXPECT_EQ(f.service->generation(), 1u);
  EXPECT_EQ(f.host->events(), (Events{"flag off", "idle"}));

  f.host->clear();
  f.host->recording = true;
  f.host->speaking_flag = true;
  f.service->set_engine(f.engine_with({}));
  f.service->stop_speech();
  EXPECT_EQ(f.service->generation(), 2u);
  EXPECT_EQ(f.host->events(), (Events{"flag off"}));
  EXPECT_FALSE(f.host->speaking_flag);
}

// A handle as the speak task makes it, for the watchdog alone.
UtteranceHandle handle_for(SpeakService& service, float ceiling = 30.0f) {
  UtteranceHandle h;
  h.generation = service.advance_generation();
  h.finished = std::make_shared<std::atomic<bool>>(false);
  h.ceiling_seconds = ceiling;
  return h;
}

TEST(SpeakMonitor, EndsAtTheEndTheStopOrTheCeiling) {
  {  // finished before the first look: idle at once
    Fixture f;
    UtteranceHandle h = handle_for(*f.service);
    h.finished->store(true);
    speak_monitor(f.service, h);
    EXPECT_EQ(f.host->events(), (Events{"flag off", "idle"}));
  }
  {  // finished while waiting: seen at the next 120 ms look
    Fixture f;
    UtteranceHandle h = handle_for(*f.service);
    std::thread t([&] { speak_monitor(f.service, h); });
    ASSERT_TRUE(f.clock.wait_for_sleepers(1));
    h.finished->store(true);
    f.clock.advance(std::chrono::milliseconds(119));
    EXPECT_TRUE(f.host->events().empty());
    f.clock.advance(std::chrono::milliseconds(1));
    t.join();
    EXPECT_EQ(f.host->events(), (Events{"flag off", "idle"}));
  }
  {  // stopped without a new generation (the cancel command): the watchdog sends idle itself
    Fixture f;
    UtteranceHandle h = handle_for(*f.service);
    std::thread t([&] { speak_monitor(f.service, h); });
    ASSERT_TRUE(f.clock.wait_for_sleepers(1));
    h.stop.cancel();
    t.join();
    EXPECT_EQ(f.host->events(), (Events{"flag off", "idle"}));
  }
  // The ceiling: the last look before it passes still waits; the first after it ends the utterance.
  for (const auto& [bytes, looks, shown] : {std::tuple<size_t, int, const char*>{0, 251, "30"},
                                            std::tuple<size_t, int, const char*>{200, 362, "43.333332"}}) {
    Fixture f;
    LogCapture log;
    UtteranceHandle h = handle_for(*f.service, ceiling_seconds(bytes));
    std::thread t([&] { speak_monitor(f.service, h); });
    for (int i = 0; i < looks; ++i) {
      ASSERT_TRUE(f.clock.wait_for_sleepers(1));
      EXPECT_TRUE(f.host->events().empty());
      f.clock.advance(kMonitorPoll);
    }
    t.join();
    EXPECT_EQ(f.host->events(), (Events{"flag off", "idle"}));
    EXPECT_TRUE(log.contains(fmt::format("WARN tts monitor hit its {}s ceiling — forcing idle", shown)));
  }
}

TEST(SpeakMonitor, EndsSilentlyWhenSomethingNewerOwnsTheStatus) {
  {
    Fixture f;
    UtteranceHandle h = handle_for(*f.service);
    h.finished->store(true);
    f.service->advance_generation();  // a newer utterance or a stop
    speak_monitor(f.service, h);
    EXPECT_TRUE(f.host->events().empty());
  }
  {  // a recording capture owns the status; the speech is over all the same
    Fixture f;
    UtteranceHandle h = handle_for(*f.service);
    h.finished->store(true);
    f.host->recording = true;
    speak_monitor(f.service, h);
    EXPECT_EQ(f.host->events(), (Events{"flag off"}));
  }
}

TEST(Speak, CeilingsCountBytes) {
  const std::pair<size_t, float> cases[] = {{0, 30.0f},    {120, 30.0f},    {121, 30.166666f}, {300, 60.0f},
                                            {600, 110.0f}, {7200, 1210.0f}, {100000, 1210.0f}};
  for (const auto& [bytes, seconds] : cases) EXPECT_FLOAT_EQ(ceiling_seconds(bytes), seconds) << bytes;
  EXPECT_EQ(ceiling_seconds(std::string(100, 'x').size() * 3), 60.0f);  // 100 three-byte characters
}

TEST(Speak, VolumeAndPaceAreClamped) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::pair<float, float> volumes[] = {
      {1.7f, 1.0f}, {-0.2f, 0.0f}, {0.4f, 0.4f}, {nan, 1.0f}, {inf, 1.0f}};
  for (const auto& [in, out] : volumes) EXPECT_EQ(effective_volume(in), out) << in;
  const std::pair<float, float> paces[] = {
      {0.3f, 0.5f}, {3.0f, 2.0f}, {1.25f, 1.25f}, {nan, 1.0f}, {-inf, 1.0f}};
  for (const auto& [in, out] : paces) EXPECT_EQ(effective_pace(in), out) << in;
}

TEST(WarmTts, SkipsWithoutAVoiceAndReportsAMissingBundle) {
  Fixture f;
  LogCapture log;
  warm_tts(*f.service);
  EXPECT_TRUE(log.contains("INFO warm_tts: no voice installed yet — skipping"));
  f.service->set_engine(f.engine_with({"onnx/tts.json"}));
  warm_tts(*f.service);
  EXPECT_TRUE(log.contains("WARN warm_tts failed: TTS bundle missing"));
}

TEST(TtsEngine, BundleNeedsTheSixModelFilesAndM1) {
  const struct {
    const char* name;
    std::vector<std::string> drop;
    bool present;
  } cases[] = {
      {"complete", {}, true},
      {"M1 missing", {"voice_styles/M1.json"}, false},
      {"vocoder missing", {"onnx/vocoder.onnx"}, false},
      {"indexer missing", {"onnx/unicode_indexer.json"}, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const std::string& file : whole_bundle()) {
      if (std::find(c.drop.begin(), c.drop.end(), file) == c.drop.end()) {
        testing::write_file(dir.path() / "models" / "supertonic-3" / file, "");
      }
    }
    testing::write_file(dir.path() / "models" / "supertonic-3" / "voice_styles" / "F3.json", "");
    const auto engine = open_tts_engine(dir.path(), std::make_shared<platform::FakeAudioHost>());
    EXPECT_EQ(engine != nullptr, c.present) << c.name;
    if (engine) {
      EXPECT_EQ(engine->model_folder(), dir.path() / "models" / "supertonic-3" / "onnx");
      EXPECT_EQ(engine->style_folder(), dir.path() / "models" / "supertonic-3" / "voice_styles");
    }
  }
}

}  // namespace
}  // namespace murmelo::tts
