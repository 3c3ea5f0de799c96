// The production services, built once by the program's composition root: the X11 desktop (injection,
// clipboard, focus, selection, global keys), the sound server, the language-model backend and the read-aloud
// engine. The one object serves the start-up (`BootServices`) and the commands (`hooks()`); everything the
// hotkeys, the pipeline and background tasks keep of it is held through shared ownership.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "app/app_handle.h"
#include "app/boot.h"
#include "commands/app_state.h"
#include "commands/command_host.h"
#include "core/pool.h"
#include "platform/key_source.h"

namespace murmelo::app {

class DesktopServices final : public BootServices, public std::enable_shared_from_this<DesktopServices> {
 public:
  struct Options {
    // The login autostart entry; none leaves it alone.
    std::shared_ptr<commands::AutostartControl> autostart;
    bool is_dev_build = false;
    // Whether the start-up starts the overlay watchdog (a thread for the life of the process).
    bool watch_overlay = false;
  };

  // `app` may forward to a shell that is made later; it must do so before the start-up runs.
  static std::shared_ptr<DesktopServices> create(std::shared_ptr<AppHandle> app,
                                                 std::shared_ptr<commands::AppState> state, Options options,
                                                 core::TaskPool& tasks = core::runtime::tasks());
  ~DesktopServices() override;

  // The services the command surface is handed.
  commands::ServiceHooks hooks();

  // The grabs the desktop's key source holds, which its hotkey probe reads.
  const std::shared_ptr<platform::HeldKeyGrabs>& key_grabs() const { return key_grabs_; }

  // BootServices.
  std::shared_ptr<platform::AudioHost> audio_host() override { return audio_; }
  std::optional<pipeline::PipelineServices> pipeline_services() override;
  llm::LlmBackendHandle make_llm(const settings::AppSettings& settings) override;
  void spawn_capture_worker(const std::shared_ptr<pipeline::Pipeline>& pipeline) override;
  bool has_hotkeys() const override { return true; }
  void warm_tts(const std::shared_ptr<pipeline::Pipeline>& pipeline) override;
  bool llm_installed() override;
  void prewarm_llm() override;
  void spawn_overlay_watchdog() override;
  void apply_autostart(bool auto_start_on_login) override;
  core::TaskPool& tasks() override { return tasks_; }

  // commands::ServiceControl.
  void reload_llm_backend(const std::shared_ptr<pipeline::Pipeline>& pipeline) override;
  // Builds the pipeline's hotkey slot on first use.
  core::Status arm_hotkeys(const std::shared_ptr<pipeline::Pipeline>& pipeline) override;
  void install_tts_engine(const std::shared_ptr<pipeline::Pipeline>& pipeline) override;
  std::unique_ptr<platform::KeyGrabProbe> make_key_probe() override;

 private:
  struct Desk;

  DesktopServices(std::shared_ptr<AppHandle> app, std::shared_ptr<commands::AppState> state, Options options,
                  core::TaskPool& tasks);
  // The X11 desktop the injection works with, opened on first use.
  Desk& desk();

  std::shared_ptr<AppHandle> app_;
  std::weak_ptr<commands::AppState> state_;
  Options options_;
  core::TaskPool& tasks_;
  std::shared_ptr<platform::AudioHost> audio_;
  std::shared_ptr<platform::ForeignWindowFocus> foreign_focus_;
  // Watched from the start: the window the user came from is known when asked.
  std::shared_ptr<platform::FocusedWindowSource> user_window_;
  const std::shared_ptr<platform::HeldKeyGrabs> key_grabs_ = std::make_shared<platform::HeldKeyGrabs>();
  std::once_flag desk_once_;
  std::unique_ptr<Desk> desk_;
};

}  // namespace murmelo::app
