// Read-aloud into the private sound server of scripts/test-env: the synthetic voice is played on a null
// sink of the test's own, chosen by its name, and recorded back from the sink's monitor.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "audio/recorder.h"
#include "fake_speak_host.h"
#include "integration/run_program.h"
#include "log_capture.h"
#include "platform/audio_host.h"
#include "test_support.h"
#include "tts/speak.h"

namespace murmelo::tts {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using murmelo::testing::run_program;

const fs::path kBundle = MURMELO_TTS_TEST_BUNDLE_DIR;

// Each test gets its own null sink and its own home folder holding a copy of the voice bundle.
// SetUp stores the sink's module index in module_, and TearDown uses it to remove the sink.
class TtsPulseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("PULSE_SERVER") == nullptr || std::getenv("XDG_RUNTIME_DIR") == nullptr) {
      GTEST_SKIP() << "needs the private sound server of scripts/test-env (PULSE_SERVER is not set)";
    }
    // The process id keeps names apart between test processes sharing one server, the counter
    // between tests in one process: process 4242 gives 4242t0, then 4242t1.
    static std::atomic<int> counter{0};
    const std::string id = fmt::format("{}t{}", ::getpid(), counter++);
    sink_name_ = "mlo_tts_sink_" + id;
    description_ = "MloTtsSink" + id;
    const auto load = run_program(
        "/usr/bin/pactl", {"load-module", "module-null-sink", "sink_name=" + sink_name_, "format=float32le",
                           "sink_properties=device.description=" + description_});
    ASSERT_EQ(load.exit_code, 0) << load.err;
    // pactl prints the index of the loaded module followed by a newline, which must go before the
    // index can serve as an argument to unload-module.
    module_ = load.out;
    while (!module_.empty() && (module_.back() == '\n' || module_.back() == ' ')) module_.pop_back();
    fs::create_directories(home_.path() / "models");
    fs::copy(kBundle, home_.path() / "models" / "supertonic-3", fs::copy_options::recursive);
  }

  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp skipped or failed, so module_ may still be empty
    // here.
    if (!module_.empty()) (void)run_program("/usr/bin/pactl", {"unload-module", module_});
  }

  testing::TempDir home_;
  // Must stay below home_: its initializer reads home_.path(), and members are built in
  // declaration order.
  testing::ScopedEnv env_{"MURMELO_HOME", home_.path().string()};
  std::string sink_name_;
  std::string description_;
  std::string module_;
};

TEST_F(TtsPulseTest, SpeechPlayedOnTheNamedDeviceIsCapturedBack) {
  const std::shared_ptr<platform::AudioHost> audio = platform::make_system_audio_host();
  auto host = std::make_shared<testing::FakeSpeakHost>();
  settings::AppSettings settings = settings::AppSettings::defaults();
  // The spaces around the name check that the device is still found when the setting carries stray
  // blanks.
  settings.tts_output_device = " " + description_ + " ";
  host->set_settings(settings);
  auto service = std::make_shared<SpeakService>(host);
  service->set_engine(open_tts_engine(home_.path(), audio));
  ASSERT_NE(service->engine(), nullptr);
  warm_tts(*service);

  audio::AudioRecorder recorder(audio, core::Clock::real());
  // Recording starts before the speech so that the tone's beginning is captured too. PulseAudio
  // describes a sink's monitor source as "Monitor of" plus the sink's description.
  ASSERT_TRUE(recorder.start_wav_capture("Monitor of " + description_, audio::CaptureOwner::MicTest));
  std::this_thread::sleep_for(100ms);

  testing::LogCapture log;
  ASSERT_TRUE(speak(service, "Hello world."));
  ASSERT_TRUE(host->wait_for_events(4, std::chrono::seconds(20)));
  EXPECT_EQ(host->events(), (std::vector<std::string>{"flag on", "speaking", "flag off", "idle"}));
  EXPECT_FALSE(log.contains("not found — falling back"));
  // Leaves time for the end of the tone to reach the recorder before the capture stops.
  std::this_thread::sleep_for(300ms);
  core::Result<audio::CapturedAudio> captured = recorder.stop_capture(audio::CaptureOwner::MicTest);
  ASSERT_TRUE(captured) << captured.error().to_string();
  service->stop_speech();

  // The tone of amplitude 0.5 sounds for the chunk's 1.05 s, and the sink is silent around it.
  const std::vector<float>& s = captured->samples;
  // A tenth of the tone's amplitude. The wave itself passes through zero, so only the outermost
  // loud samples are used, not an unbroken run.
  const auto loud = [](float x) { return std::fabs(x) > 0.05f; };
  const auto first = std::find_if(s.begin(), s.end(), loud);
  const auto last = std::find_if(s.rbegin(), s.rend(), loud);
  ASSERT_NE(first, s.end()) << "nothing was heard";
  float peak = 0;
  for (float x : s) peak = std::max(peak, std::fabs(x));
  EXPECT_NEAR(peak, 0.5f, 0.05f);
  // last is a reverse iterator, and its base() points one past the last loud sample, so the
  // distance includes both ends. At 48000 Hz, 50400 samples would give 1.05 s.
  const double seconds = static_cast<double>(std::distance(first, last.base())) / captured->rate_hz;
  EXPECT_GT(seconds, 0.95);
  // Played once: a loaded machine can stretch the span with underruns, never to a second copy's length.
  EXPECT_LT(seconds, 2.0);
}

}  // namespace
}  // namespace murmelo::tts
