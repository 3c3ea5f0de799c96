// Start-up in the background: the bootstrap that brings the services up in a fixed order while the event
// loop already runs, and the boot task that reports a bootstrap that failed.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/app_handle.h"
#include "commands/app_state.h"
#include "core/clock.h"
#include "core/error.h"
#include "llm/llm_backend.h"
#include "platform/audio_host.h"

namespace murmelo {

class Pipeline;
struct PipelineServices;

inline constexpr char kBootFailedEvent[] = "boot://failed";
inline constexpr int kBootFailedRepeats = 20;
inline constexpr std::chrono::milliseconds kBootFailedInterval{500};

// The services the bootstrap starts that are built elsewhere. An empty hook skips its step; the pipeline,
// hotkey, language-model and speech-synthesis subsystems plug in here as they land.
struct BootServices {
  // The sound server the pipeline's recorder uses.
  std::function<std::shared_ptr<AudioHost>()> make_audio_host;
  // The desktop around the pipeline (events, history, injection, focus, cues...). Empty: a pipeline that
  // only records and recognises.
  std::function<PipelineServices()> pipeline_services;
  // The language-model backend for the settings in force (used with `pipeline_services`).
  std::function<LlmBackendHandle(const AppSettings&)> make_llm;
  // Starts the capture worker on the pipeline's job channel.
  std::function<void(const std::shared_ptr<Pipeline>&)> spawn_capture_worker;
  // Arms the global hotkeys from the settings in force.
  std::function<Status(const std::shared_ptr<Pipeline>&)> arm_hotkeys;
  // Opens the speech-synthesis engine into the pipeline when its voice bundle is installed.
  std::function<void(const std::shared_ptr<Pipeline>&)> open_tts_engine;
  // Warms the speech-synthesis engine (after the speech engine). Empty: no engine to warm.
  std::function<void(const std::shared_ptr<Pipeline>&)> warm_tts;
  // The language-model pre-warm: whether the server is installed, and the pre-warm itself.
  std::function<bool()> llm_installed;
  std::function<void()> prewarm_llm;
  // Starts the overlay watchdog (production: a thread that lives as long as the process).
  std::function<void()> spawn_overlay_watchdog;
  // Makes the login autostart entry follow the stored `AutoStartOnLogin`.
  std::function<void(bool auto_start_on_login)> apply_autostart;
};

// The start-up sequence. Fails only when the data folders cannot be made or settings.json cannot be read;
// everything after that is logged and passed over. Publishes the settings (releasing commands that wait
// for them) also when it fails.
Status bootstrap(AppHandle& app, const std::shared_ptr<AppState>& state, const BootServices& services);

// The text of boot-error.txt for `message`, stamped with `now` (UTC).
std::string boot_error_text(const std::string& message, Clock::UtcTime now);

// Runs the bootstrap; on failure logs it, writes boot-error.txt into the data home, shows the main window
// and sends boot://failed 20 times, 500 ms apart.
void boot_task(AppHandle& app, std::shared_ptr<AppState> state, const BootServices& services,
               Clock& clock = Clock::real());

// "hotkey {} armed ({} binding{})" for the settings' bindings.
std::string hotkeys_armed_line(const AppSettings& settings);

}  // namespace murmelo
