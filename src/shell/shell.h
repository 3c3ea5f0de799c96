// The desktop shell on GTK 3 and WebKitGTK 4.1: the configured windows and their web views, the app and
// asset URI schemes, the invoke channel with its capability policy, events to every live view, and the
// window operations the start-up and the commands ask for. GTK and WebKit are touched only on the main
// thread; every call from another thread goes through post_to_main.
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
#include "shell/app_config.h"
#include "shell/gobject_ptr.h"
#include "shell/pointer_reach.h"

namespace murmelo::shell {

inline constexpr char kAppOrigin[] = "app://localhost";
inline constexpr char kShellOperationPrefix[] = "shell:";
inline constexpr char kLogTarget[] = "murmelo_lib::shell";

// How long another thread waits for the main loop to do window work for it.
inline constexpr std::chrono::milliseconds kMainThreadWaitLimit{10000};

// True for an address of the app's own origin (app://localhost/...).
bool is_app_origin_uri(std::string_view uri);

// The text a page's invoke gets when the page is not the app's own.
inline constexpr char kForeignOriginRefusal[] = "this page is not allowed to call the application";
// "the access policy does not allow {operation} from this window"
std::string policy_refusal(std::string_view operation);

struct ShellOptions {
  AppConfig config;
  std::shared_ptr<AppState> state;
  commands::ServiceHooks hooks;
  // Where recordings live (resolved anew for every asset request when empty: data_dir()/recordings).
  std::filesystem::path recordings_root;
  // Called before the program restarts itself, so the new process can become the primary instance.
  std::function<void()> before_relaunch;
};

class Shell final : public AppHandle, public std::enable_shared_from_this<Shell> {
 public:
  // Needs gtk_init first; main thread only.
  static std::shared_ptr<Shell> create(ShellOptions options);
  ~Shell() override;
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Creates the configured windows, hidden, in their order (overlay first, then main).
  Status create_configured_windows();

  // Runs `fn` on the main thread, after the current event (never inline).
  void post_to_main(std::function<void()> fn);

  // Runs the event loop until exit_app; returns the exit code asked for.
  int run();

  // AppHandle.
  void show_main() override;
  void exit_app(int code) override;
  std::shared_ptr<EventSink> event_sink() override;
  void ensure_overlay_window() override;
  bool overlay_window_exists() override;
  void destroy_overlay_window() override;
  Status create_overlay_window() override;

  const AppConfig& config() const { return options_.config; }
  const std::shared_ptr<AppState>& state() const { return options_.state; }
  commands::Dispatcher& dispatcher() { return *dispatcher_; }

  // Main thread: the window and web view labelled `label`, or nullptr.
  GtkWindow* window(std::string_view label) const;
  WebKitWebView* web_view(std::string_view label) const;
  // Main thread: a web view that belongs to no configured window but is served and bridged like them
  // (tests load foreign pages into one).
  WebKitWebView* create_detached_view(std::string_view label);

  // Main thread: sends `script_call` ("name", payload) to every live view showing the app's origin.
  void deliver_event(const std::string& name, const std::string& payload_json);
  // Main thread: the same for the view of one window.
  void deliver_event_to(std::string_view label, const std::string& name, const std::string& payload_json);

  // Main thread: `observer` also sees every event sent to all views, after the views (the tray follows
  // state this way).
  using EventObserver = std::function<void(const std::string& name, const std::string& payload_json)>;
  void observe_events(EventObserver observer) { observers_.push_back(std::move(observer)); }

  // The default window icon (16 × 16), also the tray's picture.
  GdkPixbuf* default_icon() const { return icon_.get(); }

  // Runs `fn` on the main thread (at once when already there) and waits for it up to `timeout`. Fails with
  // the function's failure when it threw (reported as a panic there as well), or when the main loop did not
  // get to it in time; it may still run after that, so `fn` owns or shares everything it touches.
  Status run_on_main_and_wait(std::function<void()> fn,
                              std::chrono::milliseconds timeout = kMainThreadWaitLimit);

  // Main thread: answers one invoke from the view of `label`.
  void handle_invoke(std::string label, WebKitWebView* view, JSCValue* message,
                     WebKitScriptMessageReply* reply);

  bool quitting() const { return quitting_.load(); }

 private:
  struct WindowSlot;
  class Events;

  explicit Shell(ShellOptions options);
  void register_schemes();
  Result<WindowSlot*> build_window(const WindowConfig& config);
  WebKitWebView* build_view(const std::string& label, bool transparent);
  void serve_app(WebKitURISchemeRequest* request);
  void serve_asset(WebKitURISchemeRequest* request);
  void ensure_overlay_on_main();
  void show_main_on_main();
  void on_window_destroyed(const std::string& label, GtkWidget* widget);

  // Shell operations ("shell:…") of the bridge; bridge.cpp.
  void run_shell_operation(const std::string& label, const std::string& operation, const nlohmann::json& args,
                           commands::Respond respond);
  // Whether the pointer at (x, y) is within reach of the overlay; when not, the overlay's page is sent
  // "shell://pointer-near" once the pointer comes within reach again.
  bool overlay_pointer_within_reach(int x, int y);

  ShellOptions options_;
  std::unique_ptr<commands::Dispatcher> dispatcher_;
  std::shared_ptr<Events> events_;
  WebKitWebContext* context_ = nullptr;  // owned
  GObjectRef<GdkPixbuf> icon_;
  std::map<std::string, std::unique_ptr<WindowSlot>, std::less<>> windows_;
  std::unique_ptr<PointerReach> pointer_reach_;
  std::vector<EventObserver> observers_;  // main thread only
  std::atomic<bool> quitting_{false};
  const std::thread::id main_thread_ = std::this_thread::get_id();  // the thread that runs GTK
  int exit_code_ = 0;
  bool loop_running_ = false;
};

}  // namespace murmelo::shell
