#include "commands/mic_test.h"

#include <memory>

#include "pipeline/pipeline.h"

namespace murmelo::commands {
namespace {

constexpr char kPipelineNotInitialized[] = "pipeline not initialized";

}  // namespace

core::Status start_mic_test(const AppState& state) {
  const std::shared_ptr<pipeline::Pipeline> pipeline = state.pipeline();
  if (!pipeline) return core::Error(kPipelineNotInitialized);
  audio::AudioRecorder& recorder = *pipeline->recorder();
  // A first check only; the recorder's own start decides when two starts race.
  if (recorder.capture_owner()) return core::Error("audio device is busy");
  const std::optional<std::string> device = state.settings().audio_device;
  // The test only shows the level: none of what the user says into it is kept.
  return recorder.start_level_capture(device, audio::CaptureOwner::MicTest);
}

core::Status stop_mic_test(const AppState& state) {
  const std::shared_ptr<pipeline::Pipeline> pipeline = state.pipeline();
  if (!pipeline) return core::Error(kPipelineNotInitialized);
  audio::AudioRecorder& recorder = *pipeline->recorder();
  if (recorder.capture_owner() != audio::CaptureOwner::MicTest) return {};
  // The capture may have ended or changed hands since the check: any outcome is dropped.
  (void)recorder.stop_capture(audio::CaptureOwner::MicTest);
  return {};
}

}  // namespace murmelo::commands
