/*
 * Connects the pipeline's interfaces to the hotkey, sidecar and speech code, mostly by forwarding.
 * The injector works on the desk it holds, while the probe and the speaking flag use state shared
 * across the process. The speak host locks its weak pointer on each call that needs the pipeline
 * and falls back to a harmless answer once it is gone.
 */
#include "pipeline/desk.h"

#include "hotkeys/hook_state.h"
#include "llm/sidecar.h"
#include "llm/sidecar_paths.h"

namespace murmelo::pipeline {

core::Status DeskInjector::inject_text(const std::string& text,
                                       const std::optional<hotkeys::FocusedApp>& target) {
  return hotkeys::inject_text(desk_, text, target);
}

core::Status DeskInjector::copy_to_clipboard(const std::string& text) {
  return hotkeys::copy_to_clipboard(desk_, text);
}

std::optional<std::string> DeskInjector::last_clipboard_write() {
  return hotkeys::last_clipboard_write(desk_);
}

bool SidecarProbe::is_installed() { return llm::sidecar::is_installed(); }

bool SidecarProbe::is_running_now() { return llm::sidecar::sidecar().is_running_now(); }

void PipelineSpeakHost::send_status(tts::SpeakStatus status, std::optional<std::string> message) {
  // Once the pipeline is gone there is nobody to tell, so the status is dropped.
  std::shared_ptr<Pipeline> pipeline = pipeline_.lock();
  if (!pipeline) return;
  // Any status other than Speaking and Error becomes Idle.
  const PipelineStatus mapped = status == tts::SpeakStatus::Speaking ? PipelineStatus::Speaking
                                : status == tts::SpeakStatus::Error  ? PipelineStatus::Error
                                                                     : PipelineStatus::Idle;
  pipeline->set_status(mapped, std::move(message));
}

bool PipelineSpeakHost::capture_recording() const {
  std::shared_ptr<Pipeline> pipeline = pipeline_.lock();
  return pipeline && pipeline->is_recording();
}

void PipelineSpeakHost::set_speaking(bool speaking) { hotkeys::tts_speaking_flag().store(speaking); }

settings::AppSettings PipelineSpeakHost::settings() const {
  std::shared_ptr<Pipeline> pipeline = pipeline_.lock();
  return pipeline ? pipeline->settings() : settings::AppSettings::defaults();
}

// The service shares the pipeline's clock and blocking pool, and set_speech gives the pipeline its
// own reference besides the one returned.
std::shared_ptr<tts::SpeakService> install_speak_service(const std::shared_ptr<Pipeline>& pipeline) {
  auto service = std::make_shared<tts::SpeakService>(std::make_shared<PipelineSpeakHost>(pipeline),
                                                     pipeline->clock(), pipeline->blocking());
  pipeline->set_speech(service);
  return service;
}

}  // namespace murmelo::pipeline
