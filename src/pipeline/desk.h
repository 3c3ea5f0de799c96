// The pipeline's ports on the real desktop: injection and the clipboard through the hotkey subsystem's
// injection, the built-in language-model server, and the read-aloud service's host.
#pragma once

#include <memory>
#include <utility>

#include "hotkeys/injection.h"
#include "pipeline/pipeline.h"
#include "pipeline/ports.h"
#include "tts/speak.h"

namespace murmelo::pipeline {

class DeskInjector final : public Injector {
 public:
  explicit DeskInjector(hotkeys::InjectionDesk desk) : desk_(std::move(desk)) {}
  core::Status inject_text(const std::string& text,
                           const std::optional<hotkeys::FocusedApp>& target) override;
  core::Status copy_to_clipboard(const std::string& text) override;
  std::optional<std::string> last_clipboard_write() override;

 private:
  hotkeys::InjectionDesk desk_;
};

// The process's llama-server child.
class SidecarProbe final : public LlmServerProbe {
 public:
  bool is_installed() override;
  bool is_running_now() override;
};

// Read-aloud reports through the pipeline's status and follows its recording flag. Holds the pipeline
// weakly: the pipeline owns the speak service that owns this host.
class PipelineSpeakHost final : public tts::SpeakHost {
 public:
  explicit PipelineSpeakHost(std::weak_ptr<Pipeline> pipeline) : pipeline_(std::move(pipeline)) {}
  void send_status(tts::SpeakStatus status, std::optional<std::string> message) override;
  bool capture_recording() const override;
  void set_speaking(bool speaking) override;
  settings::AppSettings settings() const override;

 private:
  std::weak_ptr<Pipeline> pipeline_;
};

// A speak service reporting through `pipeline`, installed in it and returned.
std::shared_ptr<tts::SpeakService> install_speak_service(const std::shared_ptr<Pipeline>& pipeline);

}  // namespace murmelo::pipeline
