// The microphone-test commands against a pipeline on the fake device layer.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "commands/mic_test.h"
#include "log_capture.h"
#include "pipeline/pipeline.h"
#include "platform/audio_host_fake.h"
#include "test_support.h"

namespace murmelo::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string error_text(const core::Status& s) { return s ? "ok" : s.error().to_string(); }

class MicTestCommands : public ::testing::Test {
 protected:
  MicTestCommands() {
    platform::FakeDeviceSetup mic;
    mic.name = "Built-in Mic";
    mic.config = {1, 16000, platform::SampleFormat::I16};
    host->set_default_input(mic);
    state.set_pipeline(pipeline);
  }
  ~MicTestCommands() override {
    // A dictation left running keeps its stream watcher, which holds the pipeline and sleeps on `clock`:
    // it is ended, and the pipeline let go, before the clock goes.
    pipeline->cancel();
    const std::weak_ptr<pipeline::Pipeline> watched = pipeline;
    pipeline.reset();
    state.set_pipeline(nullptr);
    for (int i = 0; i < 1000 && !watched.expired(); ++i) std::this_thread::sleep_for(5ms);
  }

  audio::AudioRecorder& recorder() { return *pipeline->recorder(); }
  std::size_t recordings() const {
    const fs::path dir = home.path() / "recordings";
    if (!fs::exists(dir)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }

  testing::TempDir home;
  testing::ScopedEnv env{"MURMELO_HOME", home.path().string()};
  core::FakeClock clock;
  std::shared_ptr<platform::FakeAudioHost> host = std::make_shared<platform::FakeAudioHost>();
  AppState state{settings::AppSettings::defaults(), nullptr, nullptr};
  std::shared_ptr<pipeline::Pipeline> pipeline = std::make_shared<pipeline::Pipeline>(
      std::make_shared<audio::AudioRecorder>(host, clock), [] { return settings::AppSettings::defaults(); },
      std::make_shared<asr::StubBackend>(), clock);
};

TEST_F(MicTestCommands, BothFailBeforeThePipelineExists) {
  AppState empty(settings::AppSettings::defaults(), nullptr, nullptr);
  EXPECT_EQ(error_text(start_mic_test(empty)), "pipeline not initialized");
  EXPECT_EQ(error_text(stop_mic_test(empty)), "pipeline not initialized");
}

TEST_F(MicTestCommands, StartMetersUntilStopAndKeepsNothing) {
  ASSERT_EQ(error_text(start_mic_test(state)), "ok");
  EXPECT_EQ(recorder().capture_owner(), audio::CaptureOwner::MicTest);
  // The test's levels reach the level channel like a dictation's.
  audio::LevelReceiver levels = pipeline->take_level_receiver();
  ASSERT_TRUE(host->last_stream()->deliver_i16({16384}));
  EXPECT_TRUE(levels.try_recv().ok());
  // Nothing is on disk even while it runs, so a killed process leaves nothing either.
  EXPECT_EQ(recordings(), 0u);

  EXPECT_EQ(error_text(start_mic_test(state)), "audio device is busy");
  EXPECT_EQ(recorder().capture_owner(), audio::CaptureOwner::MicTest);

  EXPECT_EQ(error_text(stop_mic_test(state)), "ok");
  EXPECT_EQ(recorder().capture_owner(), std::nullopt);
  EXPECT_TRUE(host->last_stream()->released());
  EXPECT_EQ(recordings(), 0u);
  EXPECT_EQ(error_text(stop_mic_test(state)), "ok");
}

TEST_F(MicTestCommands, ADictationIsNeitherInterruptedNorStopped) {
  ASSERT_TRUE(recorder().start_wav_capture(std::nullopt, audio::CaptureOwner::Pipeline));
  EXPECT_EQ(error_text(start_mic_test(state)), "audio device is busy");
  EXPECT_EQ(error_text(stop_mic_test(state)), "ok");
  EXPECT_EQ(recorder().capture_owner(), audio::CaptureOwner::Pipeline);
  EXPECT_TRUE(host->last_stream()->playing());
}

TEST_F(MicTestCommands, ADictationTakesTheDeviceFromAForgottenTest) {
  ASSERT_EQ(error_text(start_mic_test(state)), "ok");
  const std::shared_ptr<platform::FakeStream> test_stream = host->last_stream();
  ASSERT_EQ(error_text(pipeline->begin_capture(pipeline::CaptureMode::Dictation, false)), "ok");
  EXPECT_EQ(recorder().capture_owner(), audio::CaptureOwner::Pipeline);
  EXPECT_TRUE(pipeline->is_recording());
  EXPECT_TRUE(test_stream->released());
  EXPECT_TRUE(host->last_stream()->playing());
  // The test's stop, arriving late from the page, leaves the dictation alone.
  EXPECT_EQ(error_text(stop_mic_test(state)), "ok");
  EXPECT_EQ(recorder().capture_owner(), audio::CaptureOwner::Pipeline);
  // The dictation's recording is the only one: the test ended by it left nothing.
  EXPECT_EQ(recordings(), 1u);
}

TEST_F(MicTestCommands, StartUsesTheConfiguredDeviceAndPassesRecorderErrorsOn) {
  testing::LogCapture log;
  state.update_settings([](settings::AppSettings& s) { s.audio_device = "Unplugged Headset"; });
  ASSERT_EQ(error_text(start_mic_test(state)), "ok");
  EXPECT_EQ(host->last_stream()->device_name(), "Built-in Mic");
  EXPECT_TRUE(log.contains("WARN audio: configured input device `Unplugged Headset` not found"));
  ASSERT_EQ(error_text(stop_mic_test(state)), "ok");

  host->set_default_input(std::nullopt);
  EXPECT_EQ(error_text(start_mic_test(state)), "no input device available");
  EXPECT_EQ(recorder().capture_owner(), std::nullopt);
}

}  // namespace
}  // namespace murmelo::commands
