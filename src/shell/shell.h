// The desktop shell on GTK 3 and WebKitGTK 4.1: the configured windows and their web views, the app and
// asset URI schemes, the web views' end of the invoke channel (its rules are the bridge's, bridge.h), events
// to every live view, and the window operations the start-up, the commands and the bridge ask for. GTK and
// WebKit are touched only on the main thread; every call from another thread goes through post_to_main.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_handle.h"
#include "commands/app_state.h"
#include "commands/dispatcher.h"
#include "core/error.h"
#include "core/pool.h"
#include "shell/app_config.h"
#include "shell/bridge.h"
#include "shell/gobject_ptr.h"
#include "shell/overlay_stance.h"
#include "shell/pointer_reach.h"

namespace murmelo::shell {

// How long another thread waits for the main loop to do window work for it.
inline constexpr std::chrono::milliseconds kMainThreadWaitLimit{10000};

struct ShellOptions {
  AppConfig config;
  std::shared_ptr<commands::AppState> state;
  commands::ServiceHooks hooks;
  // Where recordings live (resolved anew for every asset request when empty: data_dir()/recordings).
  std::filesystem::path recordings_root;
  // Called before the program restarts itself, so the new process can become the primary instance.
  std::function<void()> before_relaunch;
  // The pools the shell's own work runs on: short tasks, and requests that wait on the network.
  std::reference_wrapper<core::TaskPool> tasks = core::runtime::tasks();
  std::reference_wrapper<core::BlockingPool> blocking = core::runtime::blocking();
};

class Shell final : public app::AppHandle, public WebHost, public std::enable_shared_from_this<Shell> {
 public:
  // Needs gtk_init first; main thread only.
  static std::shared_ptr<Shell> create(ShellOptions options);
  ~Shell() override;
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Creates the configured windows, hidden, in their order (overlay first, then main).
  core::Status create_configured_windows();

  // Runs `fn` on the main thread, after the current event (never inline).
  void post_to_main(std::function<void()> fn) override;

  // Runs the event loop until exit_app; returns the exit code asked for.
  int run();

  // AppHandle.
  void show_main() override;
  void exit_app(int code) override;
  std::shared_ptr<core::EventSink> event_sink() override;
  void ensure_overlay_window() override;
  bool overlay_window_exists() override;
  void destroy_overlay_window() override;
  core::Status create_overlay_window() override;

  const AppConfig& config() const { return options_.config; }
  const std::shared_ptr<commands::AppState>& state() const { return options_.state; }
  commands::Dispatcher& dispatcher() { return *dispatcher_; }
  core::TaskPool& tasks() const { return options_.tasks; }

  // Main thread: the window and web view labelled `label`, or nullptr.
  GtkWindow* window(std::string_view label) const;
  WebKitWebView* web_view(std::string_view label) const;
  // Main thread: a web view that belongs to no configured window but is served and bridged like them
  // (tests load foreign pages into one).
  WebKitWebView* create_detached_view(std::string_view label);

  // Main thread: sends `script_call` ("name", payload) to every live view showing the app's origin.
  void deliver_event(const std::string& name, const std::string& payload_json);
  // Main thread: the same for the view of one window.
  void deliver_event_to(std::string_view label, const std::string& name,
                        const std::string& payload_json) override;

  // Main thread: `observer` also sees every event sent to all views, after the views (the tray follows
  // state this way).
  using EventObserver = std::function<void(const std::string& name, const std::string& payload_json)>;
  void observe_events(EventObserver observer) { observers_.push_back(std::move(observer)); }

  // The default window icon (16 × 16), also the tray's picture.
  GdkPixbuf* default_icon() const { return icon_.get(); }

  // Runs `fn` on the main thread (at once when already there) and waits for it up to `timeout`. Fails with
  // the function's failure when it threw (reported as a panic there as well), or when the main loop did not
  // get to it in time; it may still run after that, so `fn` owns or shares everything it touches.
  core::Status run_on_main_and_wait(std::function<void()> fn,
                                    std::chrono::milliseconds timeout = kMainThreadWaitLimit);

  // Main thread: answers one invoke from the view of `label`.
  void handle_invoke(const std::string& label, WebKitWebView* view, JSCValue* message,
                     WebKitScriptMessageReply* reply);

  // WebHost: the windows as the bridge's operations see them.
  void write_clipboard_text(const std::string& text) override;
  bool has_window(std::string_view label) override;
  bool window_on_screen(std::string_view label) override;
  void show_window(std::string_view label) override;
  PixelRect window_frame(std::string_view label) override;
  double window_scale_factor(std::string_view label) override;
  void move_window(std::string_view label, PixelPoint position) override;
  void set_ignore_cursor_events(std::string_view label, bool ignore) override;
  bool screen_composited(std::string_view label) override;
  void set_window_shape(std::string_view label, const std::vector<PixelRect>& rows) override;
  void clear_window_shape(std::string_view label) override;
  std::optional<MonitorInfo> window_monitor(std::string_view label) override;
  PixelPoint pointer_position(std::string_view label) override;
  OverlayPointer overlay_pointer(PixelPoint at) override;

  bool quitting() const { return quitting_.load(); }

 private:
  struct WindowSlot;
  class Events;

  explicit Shell(ShellOptions options);
  void register_schemes();
  core::Result<WindowSlot*> build_window(const WindowConfig& config);
  WebKitWebView* build_view(const std::string& label, bool transparent);
  void serve_app(WebKitURISchemeRequest* request);
  void serve_asset(WebKitURISchemeRequest* request);
  void ensure_overlay_on_main();
  void show_main_on_main();
  void on_window_destroyed(const std::string& label, GtkWidget* widget);
  // Makes the see-through window `label` anew once a compositing manager has started or ended.
  void remake_after_screen_change(const std::string& label);

  // The widget of the window labelled `label`, or nullptr.
  GtkWidget* widget_of(std::string_view label) const;
  // Its GDK window while it has one (once realized), or nullptr.
  GdkWindow* gdk_window_of(std::string_view label) const;

  ShellOptions options_;
  std::unique_ptr<commands::Dispatcher> dispatcher_;
  std::unique_ptr<Bridge> bridge_;
  std::shared_ptr<Events> events_;
  WebKitWebContext* context_ = nullptr;  // owned
  GObjectRef<GdkPixbuf> icon_;
  std::map<std::string, std::unique_ptr<WindowSlot>, std::less<>> windows_;
  std::unique_ptr<PointerReach> pointer_reach_;
  std::unique_ptr<OverlayStance> overlay_stance_;  // main thread only
  std::vector<EventObserver> observers_;           // main thread only
  std::atomic<bool> quitting_{false};
  const std::thread::id main_thread_ = std::this_thread::get_id();  // the thread that runs GTK
  int exit_code_ = 0;
  bool loop_running_ = false;
};

}  // namespace murmelo::shell
