// The recorder, cue playback and device choice against a real sound server. Each test loads a null sink
// of its own into the private server of scripts/test-env, so tests running in parallel don't hear each
// other, and records that sink's monitor.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "audio/cue_playback.h"
#include "audio/devices.h"
#include "audio/recorder.h"
#include "core/panic.h"
#include "integration/run_program.h"
#include "log_capture.h"
#include "pipeline/pipeline.h"
#include "platform/audio_host.h"
#include "test_support.h"

namespace murmelo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::run_program;
using testing::wav_u32_at;

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

float rms(const std::vector<float>& samples) {
  double sum = 0;
  for (const float s : samples) sum += static_cast<double>(s) * s;
  return samples.empty() ? 0.0f : static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
}

float peak(const std::vector<float>& samples) {
  float p = 0;
  for (const float s : samples) p = std::max(p, std::fabs(s));
  return p;
}

class PulseAudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("PULSE_SERVER") == nullptr || std::getenv("XDG_RUNTIME_DIR") == nullptr) {
      GTEST_SKIP() << "needs the private sound server of scripts/test-env (PULSE_SERVER is not set)";
    }
    static std::atomic<int> counter{0};
    const std::string id = fmt::format("{}x{}", ::getpid(), counter++);
    sink_name_ = "mlo_sink_" + id;
    sink_description_ = "MloSink" + id;
    const testing::ProgramRun load =
        run_program("/usr/bin/pactl",
                    {"load-module", "module-null-sink", "sink_name=" + sink_name_, "format=" + sink_format(),
                     "sink_properties=device.description=" + sink_description_});
    ASSERT_EQ(load.exit_code, 0) << "the sound server is not reachable: " << load.err;
    module_ = trimmed(load.out);
    host_ = platform::make_system_audio_host();
  }

  // The sample format the test's sink runs in.
  virtual std::string sink_format() const { return "s16le"; }

  void TearDown() override {
    if (!module_.empty()) (void)run_program("/usr/bin/pactl", {"unload-module", module_});
  }

  std::string monitor_name() const { return "Monitor of " + sink_description_; }

  // A new null sink renders 2 s ahead until a stream asks for less; suspending and resuming it restarts
  // its clock at the latency its streams ask for now (our capture's 20 ms).
  void restart_sink_clock() {
    for (const char* state : {"1", "0"}) {
      ASSERT_EQ(run_program("/usr/bin/pactl", {"suspend-sink", sink_name_, state}).exit_code, 0);
    }
  }

  // The capture configuration the server reports for this test's monitor.
  platform::StreamConfig monitor_config() {
    auto devices = host_->input_devices();
    EXPECT_TRUE(devices) << devices.error().to_string();
    for (auto& d : *devices) {
      if (d->name().value() == monitor_name()) return d->default_input_config().value();
    }
    ADD_FAILURE() << "no device named " << monitor_name();
    return {};
  }

  testing::TempDir home_;
  testing::ScopedEnv env_{"MURMELO_HOME", home_.path().string()};
  std::string sink_name_;
  std::string sink_description_;
  std::string module_;
  std::shared_ptr<platform::AudioHost> host_;
};

TEST_F(PulseAudioTest, SpeechPlayedIntoTheSinkIsRecordedFromItsMonitorByName) {
  const fs::path speech = home_.path() / "speech.wav";
  ASSERT_EQ(run_program("/usr/bin/espeak-ng",
                        {"-w", speech.string(), "Testing the microphone, one two three, dictation works."})
                .exit_code,
            0);
  const double speech_seconds = static_cast<double>(fs::file_size(speech) - 44) / 2.0 / 22050.0;
  const platform::StreamConfig config = monitor_config();

  testing::LogCapture log;
  auto recorder = std::make_shared<audio::AudioRecorder>(host_, core::Clock::real());
  pipeline::Pipeline pipeline(
      recorder, [] { return settings::AppSettings::defaults(); }, std::make_shared<asr::StubBackend>());
  audio::LevelReceiver levels = pipeline.take_level_receiver();
  // Trimmed and ASCII case-insensitive, as the settings may hold it.
  std::string wanted = monitor_name();
  std::transform(wanted.begin(), wanted.end(), wanted.begin(), [](char c) { return std::tolower(c); });
  ASSERT_TRUE(recorder->start_wav_capture("  " + wanted + " ", audio::CaptureOwner::Pipeline));
  EXPECT_TRUE(log.contains(fmt::format("INFO audio: pinned input device `{}`", monitor_name())));
  restart_sink_clock();

  const testing::ProgramRun play =
      run_program("/usr/bin/paplay", {"--device=" + sink_name_, speech.string()});
  EXPECT_EQ(play.exit_code, 0) << play.err;
  std::this_thread::sleep_for(300ms);
  core::Result<audio::CapturedAudio> audio = recorder->stop_capture(audio::CaptureOwner::Pipeline);
  ASSERT_TRUE(audio) << audio.error().to_string();
  EXPECT_FALSE(recorder->stream_failed()) << recorder->stream_error().value_or("");

  // 16-bit mono at the source's own rate, and clearly speech: the idle sink's monitor is exactly 0.
  EXPECT_EQ(audio->rate_hz, config.rate_hz);
  EXPECT_EQ(audio->write_trouble, std::nullopt);
  const std::string bytes = read_file(audio->wav_path);
  EXPECT_EQ(audio->wav_path.parent_path(), home_.path() / "recordings");
  ASSERT_GE(bytes.size(), 44u);
  EXPECT_EQ(bytes.substr(20, 4), std::string("\x01\x00\x01\x00", 4));
  EXPECT_EQ(wav_u32_at(bytes, 24), config.rate_hz);
  EXPECT_EQ(bytes.substr(34, 2), std::string("\x10\x00", 2));
  EXPECT_EQ(wav_u32_at(bytes, 40), 2 * audio->samples.size());
  EXPECT_EQ(bytes.size(), 44 + 2 * audio->samples.size());
  EXPECT_GE(static_cast<double>(audio->samples.size()), 0.9 * speech_seconds * config.rate_hz);
  EXPECT_GT(rms(audio->samples), 0.02f);
  EXPECT_GT(peak(audio->samples), 0.2f);

  std::size_t readings = 0;
  float loudest = 0;
  while (auto r = levels.try_recv()) {
    ++readings;
    loudest = std::max(loudest, r.value().level);
  }
  EXPECT_GT(readings, 10u);
  EXPECT_GT(loudest, 0.05f);
}

// Sinks in 16-bit and in float samples: both reach the device layer's I16 and F32 paths.
class PulseCueTest : public PulseAudioTest, public ::testing::WithParamInterface<std::string> {
 protected:
  std::string sink_format() const override { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(SinkFormats, PulseCueTest, ::testing::Values("s16le", "float32le"));

TEST_P(PulseCueTest, ACuePlayedToTheSinkIsCapturedBack) {
  const platform::StreamConfig config = monitor_config();
  EXPECT_EQ(config.format, GetParam() == "s16le" ? platform::SampleFormat::I16 : platform::SampleFormat::F32);
  audio::AudioRecorder recorder(host_, core::Clock::real());
  ASSERT_TRUE(recorder.start_wav_capture(monitor_name(), audio::CaptureOwner::MicTest));
  restart_sink_clock();
  std::this_thread::sleep_for(100ms);
  const auto started = std::chrono::steady_clock::now();
  audio::play_cue(*host_, core::Clock::real(), sink_description_, audio::CueKind::Start);
  EXPECT_GE(std::chrono::steady_clock::now() - started, audio::kCuePause);
  std::this_thread::sleep_for(200ms);
  core::Result<audio::CapturedAudio> audio = recorder.stop_capture(audio::CaptureOwner::MicTest);
  ASSERT_TRUE(audio);

  // The cue's amplitude is 0.16; it sounds for about 0.11 s and is silence around it.
  const std::vector<float>& s = audio->samples;
  EXPECT_NEAR(peak(s), 0.16f, 0.01f);
  const auto loud = [](float x) { return std::fabs(x) > 0.01f; };
  const auto first = std::find_if(s.begin(), s.end(), loud);
  const auto last = std::find_if(s.rbegin(), s.rend(), loud);
  ASSERT_NE(first, s.end());
  const double seconds = static_cast<double>(std::distance(first, last.base())) / config.rate_hz;
  EXPECT_GT(seconds, 0.08);
  // Once, not twice: a busy machine can make the sound server late by a few blocks mid-cue (0.16-0.17 s
  // seen), a second cue would span 0.22 s or more.
  EXPECT_LT(seconds, 0.2);
}

// Captures one after another with no pause between a stop and the next start, the old stream still
// closing: each holds its cue whole up to the stop, and none sees a stream failure.
TEST_F(PulseAudioTest, CapturesBackToBackEachKeepTheirWholeCue) {
  const platform::StreamConfig config = monitor_config();
  audio::AudioRecorder recorder(host_, core::Clock::real());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(recorder.start_wav_capture(monitor_name(), audio::CaptureOwner::Pipeline));
    restart_sink_clock();
    std::this_thread::sleep_for(100ms);
    audio::play_cue(*host_, core::Clock::real(), sink_description_,
                    round == 1 ? audio::CueKind::Stop : audio::CueKind::Start);
    std::this_thread::sleep_for(150ms);
    core::Result<audio::CapturedAudio> audio = recorder.stop_capture(audio::CaptureOwner::Pipeline);
    ASSERT_TRUE(audio) << audio.error().to_string();
    EXPECT_FALSE(recorder.stream_failed()) << recorder.stream_error().value_or("");

    const std::vector<float>& s = audio->samples;
    const auto loud = [](float x) { return std::fabs(x) > 0.01f; };
    const auto first = std::find_if(s.begin(), s.end(), loud);
    const auto last = std::find_if(s.rbegin(), s.rend(), loud);
    ASSERT_NE(first, s.end());
    EXPECT_GT(static_cast<double>(std::distance(first, last.base())) / config.rate_hz, 0.08);
    // Quiet again before the stop: the cue's end is in.
    EXPECT_GT(std::distance(s.rbegin(), last), static_cast<std::ptrdiff_t>(config.rate_hz / 50));
    const std::string bytes = read_file(audio->wav_path);
    EXPECT_EQ(wav_u32_at(bytes, 40), 2 * s.size());
  }
}

TEST_F(PulseAudioTest, OutputNamesMatchExactlyAndInputNamesIgnoreAsciiCase) {
  testing::LogCapture log;
  auto exact = audio::select_output_device(*host_, " " + sink_description_ + "\t");
  ASSERT_TRUE(exact);
  EXPECT_EQ((*exact)->name().value(), sink_description_);

  std::string upper = sink_description_;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return std::toupper(c); });
  auto fallback = audio::select_output_device(*host_, upper);
  ASSERT_TRUE(fallback);
  EXPECT_EQ((*fallback)->name().value(), host_->default_output_device()->name().value());
  EXPECT_TRUE(log.contains(
      fmt::format("WARN tts: output device \"{}\" not found — falling back to the system default", upper)));

  audio::AudioRecorder recorder(host_, core::Clock::real());
  auto input = recorder.choose_input_device("MONITOR OF " + upper);
  ASSERT_TRUE(input);
  EXPECT_EQ((*input)->name().value(), monitor_name());
}

TEST_F(PulseAudioTest, ADeviceThatGoesAwayFailsTheStream) {
  audio::AudioRecorder recorder(host_, core::Clock::real());
  ASSERT_TRUE(recorder.start_wav_capture(monitor_name(), audio::CaptureOwner::Pipeline));
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(run_program("/usr/bin/pactl", {"unload-module", module_}).exit_code, 0);
  module_.clear();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!recorder.stream_failed() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(recorder.stream_failed());
  EXPECT_EQ(recorder.stream_error(), "the audio device is no longer available");
  // The capture is still the owner's to stop, with what it got.
  core::Result<audio::CapturedAudio> audio = recorder.stop_capture(audio::CaptureOwner::Pipeline);
  ASSERT_TRUE(audio);
  EXPECT_TRUE(fs::exists(audio->wav_path));
}

// A block handler that fails or stalls on the delivery thread: a failure is reported as a panic and as a
// failure of the stream, and a stall of seconds loses no audio.
TEST_F(PulseAudioTest, AFailingBlockHandlerDoesNotUnwindAndAStallingOneLosesNothing) {
  std::unique_ptr<platform::InputDevice> monitor;
  auto devices = host_->input_devices();
  ASSERT_TRUE(devices) << devices.error().to_string();
  for (auto& d : *devices) {
    if (d->name().value() == monitor_name()) monitor = std::move(d);
  }
  ASSERT_TRUE(monitor);
  const platform::StreamConfig config = monitor->default_input_config().value();

  {
    std::mutex mutex;
    std::vector<std::string> panics;
    std::vector<std::string> errors;
    std::atomic<int> calls{0};
    core::PanicHook previous = core::take_panic_hook();
    core::set_panic_hook([&](const core::PanicInfo& info) {
      std::lock_guard lock(mutex);
      panics.push_back(info.payload.value_or("?"));
    });
    auto stream = monitor->build_input_stream(
        config,
        [&](platform::InputBlock) {
          ++calls;
          throw std::runtime_error("handler broke");
        },
        [&](const platform::StreamError& e) {
          std::lock_guard lock(mutex);
          errors.push_back(e.to_string());
        });
    ASSERT_TRUE(stream) << stream.error().to_string();
    restart_sink_clock();
    ASSERT_TRUE((*stream)->play());
    std::this_thread::sleep_for(300ms);
    stream->reset();
    core::set_panic_hook(std::move(previous));
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(panics, std::vector<std::string>{"handler broke"});
    EXPECT_EQ(errors, std::vector<std::string>{"the capture block handler failed: handler broke"});
  }

  // A handler stuck for seconds, as a write to a busy disk can be: past what a short queue would hold, yet
  // every block comes through once it moves again.
  testing::LogCapture log;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<std::size_t> frames{0};
  auto stream = monitor->build_input_stream(
      config,
      [&](platform::InputBlock block) {
        released.wait();
        std::visit([&](auto samples) { frames += samples.size() / config.channels; }, block);
      },
      [](const platform::StreamError&) {});
  ASSERT_TRUE(stream) << stream.error().to_string();
  restart_sink_clock();
  ASSERT_TRUE((*stream)->play());
  std::this_thread::sleep_for(3s);  // the stall
  release.set_value();
  stream->reset();
  EXPECT_GT(frames.load(), 0u);
  for (const std::string& line : log.lines()) {
    EXPECT_EQ(line.find("blocks dropped"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace murmelo
