#include "shell/run.h"

#include <glib-unix.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "app/boot.h"
#include "app/desktop_services.h"
#include "app/process_start.h"
#include "catalogue/extract.h"
#include "commands/app_state.h"
#include "core/clock.h"
#include "core/console_entry.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/panic.h"
#include "core/thread.h"
#include "pipeline/pipeline.h"
#include "platform/autostart.h"
#include "platform/single_instance.h"
#include "settings/data_dir.h"
#include "shell/app_config.h"
#include "shell/session_bus.h"
#include "shell/shell.h"
#include "shell/tray.h"

namespace murmelo::shell {
namespace {

constexpr char kLibTarget[] = "murmelo_lib";
constexpr size_t kConfigStackBytes = 8 * 1024 * 1024;
constexpr std::chrono::seconds kExtractionStopWait{10};

[[noreturn]] void leave(int code) {
  core::log::flush();
  std::fflush(stdout);
  ::_exit(code);
}

// A failure that stops the start: through the failure hook (log and standard error), then exit 101.
[[noreturn]] void stop(const std::string& message) {
  core::report_panic(core::PanicInfo{message});
  leave(core::kExitInternalFault);
}

void write_stderr_line(const std::string& line) {
  const std::string text = line + "\n";
  (void)!::write(STDERR_FILENO, text.data(), text.size());
}

// Started from a launcher, nobody reads standard error: a start that ends before any window can exist
// says why in a message box when there is a display, and returns once it is closed.
void show_start_failure(const std::string& reason, int& argc, char**& argv) {
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(&argc, &argv)) return;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE,
                                             "murmelo could not start");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", reason.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "murmelo");
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

// Builds the configuration on a thread of its own with an 8 MiB stack and waits for it.
core::Result<AppConfig> build_configuration() {
  struct Job {
    std::optional<core::Result<AppConfig>> result;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConfigStackBytes);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        auto* j = static_cast<Job*>(data);
        try {
          j->result.emplace(generate_context());
        } catch (...) {
          core::report_panic(core::PanicInfo{core::panic_payload(std::current_exception())});
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) stop("unable to create thread with 8MiB stack: " + core::Error::from_os(rc).to_string());
  pthread_join(thread, nullptr);
  if (!job.result) {
    write_stderr_line("murmelo: the application configuration failed while it was being built");
    leave(core::kExitInternalFault);
  }
  return std::move(*job.result);
}

std::filesystem::path program_path() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec);
}

class XdgAutostart final : public commands::AutostartControl {
 public:
  core::Status enable() override { return platform::autostart::enable(program_path()); }
  core::Status disable() override { return platform::autostart::disable(); }
};

// The shell as the settings update's hooks see it: they are made before the shell exists.
class LateAppHandle final : public app::AppHandle {
 public:
  explicit LateAppHandle(std::shared_ptr<std::weak_ptr<Shell>> slot) : slot_(std::move(slot)) {}
  void show_main() override {
    if (auto s = slot_->lock()) s->show_main();
  }
  void exit_app(int code) override {
    if (auto s = slot_->lock()) s->exit_app(code);
  }
  std::shared_ptr<core::EventSink> event_sink() override {
    auto s = slot_->lock();
    return s ? s->event_sink() : nullptr;
  }
  void ensure_overlay_window() override {
    if (auto s = slot_->lock()) s->ensure_overlay_window();
  }
  bool overlay_window_exists() override {
    auto s = slot_->lock();
    return s && s->overlay_window_exists();
  }
  void destroy_overlay_window() override {
    if (auto s = slot_->lock()) s->destroy_overlay_window();
  }
  core::Status create_overlay_window() override {
    auto s = slot_->lock();
    return s ? s->create_overlay_window() : core::Status(core::Error("the shell is gone"));
  }

 private:
  std::shared_ptr<std::weak_ptr<Shell>> slot_;
};

// The tray's pipeline entries.
TrayActions desktop_tray_actions() {
  TrayActions actions;
  actions.toggle_pause = [](const std::shared_ptr<pipeline::Pipeline>& p) {
    const bool paused = !p->is_paused();
    p->set_paused(paused);
    return paused;
  };
  actions.stop_speaking = [](const std::shared_ptr<pipeline::Pipeline>& p) { p->stop_speech(); };
  actions.edit_selection = tray_edit_selection;
  actions.read_selection = tray_read_selection;
  actions.read_clipboard = tray_read_clipboard;
  return actions;
}

// A desktop ending the session, a service manager's stop, Ctrl+C and a closed terminal end the program the
// way the tray's Quit does: the event loop ends and run() finishes as after Quit, with exit code 0. Watched
// from the start, so a signal that comes while the program starts is acted on as soon as the loop runs.
struct QuitSignal {
  int signo;
  const char* name;
  std::shared_ptr<std::weak_ptr<Shell>> shell;
};

gboolean on_quit_signal(gpointer data) {
  const auto* signal = static_cast<const QuitSignal*>(data);
  core::run_guarded([signal] {
    core::log::info(kLibTarget, fmt::format("{} received — quitting", signal->name));
    if (auto s = signal->shell->lock()) {
      s->exit_app(0);
    } else {
      leave(0);  // no window, no loop to end yet
    }
  });
  return G_SOURCE_CONTINUE;
}

void quit_on_signals(const std::shared_ptr<std::weak_ptr<Shell>>& shell) {
  for (const auto& [signo, name] : {std::pair{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}}) {
    g_unix_signal_add_full(G_PRIORITY_HIGH, signo, on_quit_signal, new QuitSignal{signo, name, shell},
                           [](gpointer data) { delete static_cast<QuitSignal*>(data); });
  }
}

// Why no window can be opened, in the words of the variable that is missing.
std::string no_display_reason() {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const bool has_display = display != nullptr && *display != '\0';
  if (!has_display && wayland != nullptr && *wayland != '\0') {
    return "murmelo needs an X11 display, and DISPLAY is not set: WAYLAND_DISPLAY is, but Wayland alone is "
           "not supported (global hotkeys, typing into other windows and window placement need X11; start "
           "murmelo in an X11 session, or where Xwayland sets DISPLAY)";
  }
  if (!has_display) return "murmelo needs an X11 display, and DISPLAY is not set";
  return fmt::format("murmelo needs an X11 display, and the one DISPLAY names ({}) could not be opened",
                     display);
}

bool is_dev_build() {
  const std::filesystem::path program = program_path();
  if (program.empty()) return true;
  const std::string build_dir = MURMELO_BUILD_DIR;
  return program.string().rfind(build_dir + "/", 0) == 0;
}

}  // namespace

void run(int argc, char** argv) {
  core::prepare_standard_streams();
  core::keep_freed_memory_for_reuse();
  if (core::Status logging = core::init_logging(settings::data_dir()); !logging) {
    write_stderr_line("murmelo: logging could not start: " + logging.error().to_string());
    show_start_failure(fmt::format("Its log could not be started in its data folder, {}.\n\n{}",
                                   core::path_text(settings::data_dir()), logging.error().to_string()),
                       argc, argv);
    leave(core::kExitInternalFault);
  }
  app::install_panic_hook();
  auto shell_slot = std::make_shared<std::weak_ptr<Shell>>();
  quit_on_signals(shell_slot);
  // Fixes the process start instant that heartbeats and the overlay grace count from.
  (void)core::uptime_ms();
  core::log::info(kLibTarget, app::start_line("murmelo", MURMELO_VERSION),
                  {{"pid", static_cast<std::uint32_t>(::getpid())}});
  app::locate_onnxruntime(app::executable_folder());

  std::shared_ptr<commands::AppState> state = commands::new_app_state();
  core::Result<AppConfig> config = build_configuration();
  if (!config) {
    write_stderr_line("murmelo: the application configuration failed while it was being built: " +
                      config.error().to_string());
    stop(config.error().to_string());
  }

  // One instance per user: a second start hands over to the running one and ends.
  platform::SecondStart second;
  for (int i = 1; i < argc; ++i) second.args.emplace_back(argv[i]);
  std::error_code ec;
  second.cwd = std::filesystem::current_path(ec).string();
  platform::SingleInstance::Outcome outcome = platform::SingleInstance::Outcome::Primary;
  auto instance = platform::SingleInstance::acquire(config->identity.identifier, second, outcome);
  if (outcome == platform::SingleInstance::Outcome::HandedOver) leave(0);
  if (!instance && outcome == platform::SingleInstance::Outcome::HandOverFailed) {
    core::log::error(kLibTarget,
                     "murmelo is already running but did not answer: " + instance.error().to_string());
    leave(core::kExitFailure);
  }
  if (!instance)
    core::log::warn(kLibTarget, "single-instance hand-off unavailable: " + instance.error().to_string());
  std::shared_ptr<platform::SingleInstance> single =
      instance ? std::shared_ptr<platform::SingleInstance>(std::move(*instance)) : nullptr;
  // Later starts are taken from now on; they reach the main loop once it runs.
  if (single) {
    core::Status listening = single->listen([shell_slot](platform::SecondStart) {
      auto* fn = new std::function<void()>([shell_slot] {
        core::log::info(kLibTarget, "second instance launched — refocusing existing window");
        if (auto s = shell_slot->lock()) s->show_main();
      });
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          [](gpointer data) -> gboolean {
            core::run_guarded(*static_cast<std::function<void()>*>(data));
            return G_SOURCE_REMOVE;
          },
          fn, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    });
    if (!listening)
      core::log::warn(kLibTarget, "single-instance hand-off unavailable: " + listening.error().to_string());
  }

  // The windows are X11 windows: global keys, injection and placement need it.
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(&argc, &argv)) {
    // Not a fault of the program: said plainly, on standard error and in the log.
    const std::string reason = no_display_reason();
    write_stderr_line(reason);
    core::log::error(kLibTarget, reason);
    leave(core::kExitInternalFault);
  }
  serve_accessibility_session_bus();

  app::DesktopServices::Options desktop;
  desktop.autostart = std::make_shared<XdgAutostart>();
  desktop.is_dev_build = is_dev_build();
  desktop.watch_overlay = true;
  // Made before the shell, which the commands it hands out reach through the late handle.
  const std::shared_ptr<app::DesktopServices> services =
      app::DesktopServices::create(std::make_shared<LateAppHandle>(shell_slot), state, std::move(desktop));
  ShellOptions options;
  options.config = std::move(config).value();
  options.state = state;
  options.hooks = services->hooks();
  options.before_relaunch = [single] {
    if (single) single->release();
  };
  std::shared_ptr<Shell> shell = Shell::create(std::move(options));
  *shell_slot = shell;
  if (core::Status windows = shell->create_configured_windows(); !windows) {
    stop("the set-up of the application failed: " + windows.error().to_string());
  }

  // Set-up: the boot task, the tray, then the main window's close listener (installed with the window).
  auto boot =
      core::NamedThread::start("boot", [shell, state, services] { app::boot_task(*shell, state, services); });
  if (!boot)
    stop("the set-up of the application failed: the boot task could not start: " + boot.error().to_string());
  if (core::Status tray = install_tray(*shell, desktop_tray_actions()); !tray) {
    stop("the set-up of the application failed: " + tray.error().to_string());
  }

  const int code = shell->run();
  // A model half unpacked is cancelled and its staging folder removed, rather than cut off by the exit.
  (void)catalogue::stop_model_extractions(core::Clock::real(), kExtractionStopWait);
  leave(code);
}

}  // namespace murmelo::shell
