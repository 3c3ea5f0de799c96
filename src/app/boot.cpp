#include "app/boot.h"

#include <fcntl.h>
#include <unistd.h>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "app/warmup.h"
#include "asr/backend.h"
#include "audio/level_forwarder.h"
#include "audio/recorder.h"
#include "commands/settings_commands.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/pool.h"
#include "core/thread.h"
#include "core/time.h"
#include "history/history.h"
#include "pipeline/pipeline.h"
#include "platform/autostart.h"
#include "settings/data_dir.h"
#include "settings/store.h"

namespace murmelo::app {
namespace {

constexpr char kLibTarget[] = "murmelo_lib";
constexpr char kAutostartTarget[] = "murmelo_lib::services::autostart";
constexpr char kPipelineTarget[] = "murmelo_lib::services::pipeline";

std::shared_ptr<pipeline::Pipeline> build_pipeline(const std::shared_ptr<commands::AppState>& state,
                                                   BootServices& services) {
  const settings::AppSettings settings = state->settings();
  std::shared_ptr<platform::AudioHost> host = services.audio_host();
  if (!host) host = platform::make_system_audio_host();
  auto recorder = std::make_shared<audio::AudioRecorder>(std::move(host), core::Clock::real());
  asr::AsrBackendHandle engine = asr::load_backend(settings.selected_model, settings.languages);
  std::weak_ptr<commands::AppState> weak = state;
  settings::SettingsReader reader = [weak] {
    const auto s = weak.lock();
    return s ? s->settings() : settings::AppSettings::defaults();
  };
  std::shared_ptr<pipeline::Pipeline> pipeline;
  if (std::optional<pipeline::PipelineServices> desk = services.pipeline_services()) {
    if (!desk->settings) desk->settings = std::move(reader);
    pipeline = std::make_shared<pipeline::Pipeline>(std::move(recorder), std::move(engine),
                                                    services.make_llm(settings), std::move(*desk));
  } else {
    pipeline =
        std::make_shared<pipeline::Pipeline>(std::move(recorder), std::move(reader), std::move(engine));
  }
  services.install_tts_engine(pipeline);
  return pipeline;
}

// Opens the write end of boot-error.txt and writes everything in one go.
core::Status write_boot_error(const std::filesystem::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return core::Error::from_os(errno);
  core::Status written = core::write_all(fd, text, "failed to write whole buffer");
  if (::close(fd) != 0 && written) return core::Error::from_os(errno);
  return written;
}

}  // namespace

std::string hotkeys_armed_line(const settings::AppSettings& settings) {
  const std::string name = settings.bindings.empty() ? "(none)" : commands::hotkey_display_name(settings);
  const size_t n = settings.bindings.size();
  return fmt::format("hotkey {} armed ({} binding{})", name, n, n == 1 ? "" : "s");
}

void BootServices::warm_tts(const std::shared_ptr<pipeline::Pipeline>&) {
  core::log::info("murmelo_lib::services::tts", "warm_tts: no voice installed yet — skipping");
}

core::Status bootstrap(AppHandle& app, const std::shared_ptr<commands::AppState>& state,
                       const std::shared_ptr<BootServices>& shared_services) {
  BootServices& services = *shared_services;
  // Commands waiting for the stored settings are released however this ends; an end before the
  // settings were read leaves them marked as not loaded, so no save overwrites the file.
  struct PublishOnExit {
    commands::AppState& state;
    ~PublishOnExit() { state.publish_settings(false); }
  } publish_on_exit{*state};

  // 1. Data folders.
  if (core::Status dirs = settings::ensure_data_dirs(); !dirs) return std::move(dirs).error();
  (void)settings::close_data_home_to_others();
  core::log::info(kLibTarget, fmt::format("data dirs ready at {}", core::path_text(settings::data_dir())));

  // 2. The autostart entry of the program's former name.
  if (platform::autostart::remove_legacy_entry()) {
    core::log::info(kAutostartTarget, "removed legacy 'Murm Elo' autostart entry (pointed at a stale build)");
  }
  platform::autostart::remove_leftover_temporary_files();

  // 3, 4. Settings, published for every reader.
  MURMELO_TRY_ASSIGN(const settings::AppSettings settings, settings::load_settings());
  const uint64_t loaded_sequence = state->set_settings(settings);
  // The stored choice wins: a run killed between saving it and switching the entry left them apart. Only a
  // file that was read is a choice (defaults for a missing or broken file are not), and it is applied before
  // the settings are published, so no update's own switch can come first and be undone.
  std::error_code ec;
  if (std::filesystem::is_regular_file(settings::settings_file_path(), ec))
    services.apply_autostart(settings.auto_start_on_login);
  state->publish_settings();

  // 5. Text rules, built beside the rest of the start: a large dictionary takes a while to compile. The
  // rules' readers wait for them meanwhile, so the first dictation still goes through every rule. An update
  // let in by the publishing may have put newer rules in force already; these then stay out.
  services.tasks()
      .spawn([state, settings, loaded_sequence, hold = commands::AppState::hold_text_rules(state)]() mutable {
        commands::rebuild_text_rules(*state, settings, loaded_sequence);
        hold.release();
      })
      .abandon();

  // 6. History store.
  if (auto store = history::open(); store) {
    state->set_history(std::move(store).value());
    core::log::info(kLibTarget, "history store opened");
    // Before any capture of this run exists: what no row names now was left by an earlier run.
    (void)history::move_orphaned_recordings(*state->history(), std::chrono::system_clock::now());
  } else {
    core::log::error(kLibTarget, "history open failed: " + store.error().to_string());
  }

  // 7. Pipeline.
  state->set_pipeline(build_pipeline(state, services));
  core::log::info(kLibTarget, "pipeline ready");

  // 8. Level forwarder and capture worker.
  if (const std::shared_ptr<pipeline::Pipeline> pipeline = state->pipeline()) {
    audio::LevelReceiver levels = pipeline->take_level_receiver();
    std::shared_ptr<core::EventSink> sink = app.event_sink();
    auto forwarder =
        core::NamedThread::start("audio-level-forwarder", [sink, levels = std::move(levels)]() mutable {
          audio::forward_audio_levels(sink, std::move(levels), core::Clock::real());
        });
    if (forwarder) {
      core::keep_for_process(std::move(forwarder).value());
    } else {
      core::log::warn(kPipelineTarget,
                      "audio level forwarder could not start: " + forwarder.error().to_string());
    }
    services.spawn_capture_worker(pipeline);
    core::log::info(kLibTarget, "audio chunk forwarder + capture worker spawned");
  }

  // 9. Overlay watchdog.
  services.spawn_overlay_watchdog();

  // 10. Hotkeys.
  if (services.has_hotkeys()) {
    const std::shared_ptr<pipeline::Pipeline> pipeline = state->pipeline();
    core::Status armed =
        pipeline ? services.arm_hotkeys(pipeline) : core::Status(core::Error("LazySlot not initialized yet"));
    if (armed) {
      core::log::info(kLibTarget, hotkeys_armed_line(settings));
    } else {
      core::log::warn(kLibTarget, "hotkey registration failed: " + armed.error().to_string());
    }
  }

  // 11. First run.
  if (!settings.first_run_complete) {
    core::log::info(kLibTarget, "first run — opening main window for onboarding");
    app.show_main();
  }

  // 12. Warm-up.
  if (std::shared_ptr<pipeline::Pipeline> pipeline = state->pipeline()) {
    services.tasks()
        .spawn([pipeline, shared_services] {
          startup_warmup(pipeline,
                         [&services = *shared_services](const std::shared_ptr<pipeline::Pipeline>& p) {
                           services.warm_tts(p);
                         });
        })
        .abandon();
  }

  // 13. Language-model pre-warm.
  if (settings.llm_runtime == settings::LlmRuntime::Embedded && services.llm_installed()) {
    services.tasks().spawn([shared_services] { shared_services->prewarm_llm(); }).abandon();
  }

  core::log::info(kLibTarget, "bootstrap complete — app ready");
  return {};
}

std::string boot_error_text(const std::string& message, core::Clock::UtcTime now) {
  return fmt::format("murmelo couldn't finish starting up.\n\n{}\n\n(written {})\n", message,
                     core::rfc3339_text(now, "+00:00"));
}

void boot_task(AppHandle& app, std::shared_ptr<commands::AppState> state,
               const std::shared_ptr<BootServices>& services, core::Clock& clock) {
  core::Status booted = bootstrap(app, state, services);
  if (booted) return;
  const std::string message = booted.error().to_string();
  core::log::error(kLibTarget, "bootstrap failed: " + message);
  const std::filesystem::path path = settings::data_dir() / "boot-error.txt";
  if (core::Status written = write_boot_error(path, boot_error_text(message, clock.utc_now())); !written) {
    core::log::error(kLibTarget, "couldn't write boot-error.txt: " + written.error().to_string());
  } else {
    core::log::error(kLibTarget, "boot failure written to " + core::path_text(path));
  }
  app.show_main();
  const nlohmann::json payload = {{"message", message}};
  std::shared_ptr<core::EventSink> sink = app.event_sink();
  for (int i = 0; i < kBootFailedRepeats; ++i) {
    (void)sink->emit(kBootFailedEvent, payload);
    clock.sleep_for(kBootFailedInterval);
  }
}

}  // namespace murmelo::app
