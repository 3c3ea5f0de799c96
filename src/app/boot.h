// Start-up in the background: the bootstrap that brings the services up in a fixed order while the event
// loop already runs, and the boot task that reports a bootstrap that failed.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/app_handle.h"
#include "commands/app_state.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/pool.h"
#include "llm/llm_backend.h"
#include "pipeline/pipeline.h"
#include "platform/audio_host.h"
#include "platform/key_grab_probe.h"

namespace murmelo::app {

inline constexpr char kBootFailedEvent[] = "boot://failed";
inline constexpr int kBootFailedRepeats = 20;
inline constexpr std::chrono::milliseconds kBootFailedInterval{500};

// The services the bootstrap starts that are built elsewhere, on top of those the commands use. Every step
// skips itself by default; the desktop's composition root implements them all.
class BootServices : public commands::ServiceControl {
 public:
  // The sound server the pipeline's recorder uses; none: the system's.
  virtual std::shared_ptr<platform::AudioHost> audio_host() { return nullptr; }
  // The desktop around the pipeline (events, history, injection, focus, cues...). Nothing: a pipeline that
  // only records and recognises.
  virtual std::optional<pipeline::PipelineServices> pipeline_services() { return std::nullopt; }
  // The language-model backend for the settings in force (used with `pipeline_services`).
  virtual llm::LlmBackendHandle make_llm(const settings::AppSettings&) { return nullptr; }
  // Starts the capture worker on the pipeline's job channel.
  virtual void spawn_capture_worker(const std::shared_ptr<pipeline::Pipeline>&) {}
  // Whether `arm_hotkeys` arms anything; false skips the hotkey step.
  virtual bool has_hotkeys() const { return false; }
  // Warms the speech-synthesis engine (after the speech engine); by default there is none to warm.
  virtual void warm_tts(const std::shared_ptr<pipeline::Pipeline>& pipeline);
  // The language-model pre-warm: whether the server is installed, and the pre-warm itself.
  virtual bool llm_installed() { return false; }
  virtual void prewarm_llm() {}
  // Starts the overlay watchdog (production: a thread that lives as long as the process).
  virtual void spawn_overlay_watchdog() {}
  // Makes the login autostart entry follow the stored `AutoStartOnLogin`.
  virtual void apply_autostart(bool /*auto_start_on_login*/) {}
  // Where the start-up's background tasks run.
  virtual core::TaskPool& tasks() { return core::runtime::tasks(); }

  // The commands' services, by default none of them.
  void reload_llm_backend(const std::shared_ptr<pipeline::Pipeline>&) override {}
  core::Status arm_hotkeys(const std::shared_ptr<pipeline::Pipeline>&) override { return {}; }
  void install_tts_engine(const std::shared_ptr<pipeline::Pipeline>&) override {}
  std::unique_ptr<platform::KeyGrabProbe> make_key_probe() override { return nullptr; }
};

// The start-up sequence. Fails only when the data folders cannot be made or settings.json cannot be read;
// everything after that is logged and passed over. Publishes the settings (releasing commands that wait
// for them) also when it fails.
core::Status bootstrap(AppHandle& app, const std::shared_ptr<commands::AppState>& state,
                       const std::shared_ptr<BootServices>& services);

// The text of boot-error.txt for `message`, stamped with `now` (UTC).
std::string boot_error_text(const std::string& message, core::Clock::UtcTime now);

// Runs the bootstrap; on failure logs it, writes boot-error.txt into the data home, shows the main window
// and sends boot://failed 20 times, 500 ms apart.
void boot_task(AppHandle& app, std::shared_ptr<commands::AppState> state,
               const std::shared_ptr<BootServices>& services, core::Clock& clock = core::Clock::real());

// "hotkey {} armed ({} binding{})" for the settings' bindings.
std::string hotkeys_armed_line(const settings::AppSettings& settings);

}  // namespace murmelo::app
