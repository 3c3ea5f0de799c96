// The invoke channel, apart from any window system: every call from a page arrives here on the main thread
// with the label of the window that sent it and the address its page shows. Application commands go to the
// dispatcher; "shell:" operations are the shell's own, pass the capability policy first and then run from
// one table. Whatever they need of the windows they ask of a WebHost, which the GTK shell implements.
// Answers may come from any thread; each call is answered exactly once.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/dispatcher.h"
#include "core/error.h"
#include "shell/app_config.h"
#include "shell/overlay_geometry.h"
#include "shell/updater.h"

namespace murmelo::core {
class BlockingPool;
class TaskPool;
}  // namespace murmelo::core

namespace murmelo::shell {

inline constexpr char kAppOrigin[] = "app://localhost";
inline constexpr char kShellOperationPrefix[] = "shell:";
inline constexpr char kLogTarget[] = "murmelo_lib::shell";

// True for an address of the app's own origin (app://localhost/...).
bool is_app_origin_uri(std::string_view uri);

// The text a page's invoke gets when the page is not the app's own.
inline constexpr char kForeignOriginRefusal[] = "this page is not allowed to call the application";
// "the access policy does not allow {operation} from this window"
std::string policy_refusal(std::string_view operation);

// A monitor as the pages see it, in physical pixels.
struct MonitorInfo {
  std::optional<std::string> name;
  int scale_factor = 1;
  PixelRect geometry;
  PixelRect work_area;
};

// What the bridge needs of the windows. Main thread only, except post_to_main and exit_app. Window
// operations name the calling window by label; positions and sizes are physical pixels.
class WebHost {
 public:
  virtual ~WebHost() = default;

  // Any thread: runs `fn` on the main thread, after the current event.
  virtual void post_to_main(std::function<void()> fn) = 0;
  // Any thread: ends the program with `code` through the event loop.
  virtual void exit_app(int code) = 0;
  // Sends event `name` to the page of the window labelled `label`.
  virtual void deliver_event_to(std::string_view label, const std::string& name,
                                const std::string& payload_json) = 0;
  virtual void write_clipboard_text(const std::string& text) = 0;

  virtual bool has_window(std::string_view label) = 0;
  // Whether the window has a place on the screen yet (it may exist before it was first shown).
  virtual bool window_on_screen(std::string_view label) = 0;
  virtual void show_window(std::string_view label) = 0;
  // The window's frame; needs window_on_screen.
  virtual PixelRect window_frame(std::string_view label) = 0;
  virtual double window_scale_factor(std::string_view label) = 0;
  virtual void move_window(std::string_view label, PixelPoint position) = 0;
  // Click-through on or off; needs window_on_screen.
  virtual void set_ignore_cursor_events(std::string_view label, bool ignore) = 0;
  // Whether a compositing manager draws the window's screen (transparency then needs no cut).
  virtual bool screen_composited(std::string_view label) = 0;
  // Cuts the window to the union of `rows` (its own pixels; none leaves nothing of it), or removes any cut.
  // A window not on screen yet is cut as it is shown.
  virtual void set_window_shape(std::string_view label, const std::vector<PixelRect>& rows) = 0;
  virtual void clear_window_shape(std::string_view label) = 0;
  virtual std::optional<MonitorInfo> window_monitor(std::string_view label) = 0;
  // The pointer on the virtual screen, scaled as the window is.
  virtual PixelPoint pointer_position(std::string_view label) = 0;
  // The overlay's answer for the pointer found at `at`. When it says far or resting, the overlay's page is
  // sent "shell://pointer-near" once the pointer has come within reach or moved.
  virtual OverlayPointer overlay_pointer(PixelPoint at) = 0;
};

// One invoke's way back to its page. `give` is called once, from any thread; it carries the answer to
// the main thread itself.
class InvokeReply {
 public:
  virtual ~InvokeReply() = default;
  virtual void give(commands::Answer answer) = 0;
};

// The update endpoint and the installer as the update operations use them.
class UpdateService {
 public:
  virtual ~UpdateService() = default;
  virtual core::Result<std::optional<ReleaseEntry>> check(const UpdaterConfig& config,
                                                          std::string_view running,
                                                          std::chrono::milliseconds timeout) = 0;
  virtual core::Status install(const UpdaterConfig& config, const ReleaseEntry& entry,
                               std::string_view running, const std::filesystem::path& program,
                               const std::function<void(const UpdateProgress&)>& progress) = 0;
};

// The signed updater of updater.h, its requests running on `blocking`.
std::shared_ptr<UpdateService> signed_update_service(core::BlockingPool& blocking);

struct BridgeOptions {
  // Where the update operations run.
  std::reference_wrapper<core::TaskPool> tasks;
  // Never empty: the program gives signed_update_service.
  std::shared_ptr<UpdateService> updates;
  // Called before the program restarts itself, so the new process can become the primary instance.
  std::function<void()> before_relaunch;
};

class Bridge {
 public:
  // `config` and `dispatcher` outlive the bridge; `host` is held weakly, as work on the task pool may
  // outlast it.
  Bridge(const AppConfig& config, std::weak_ptr<WebHost> host, commands::Dispatcher& dispatcher,
         BridgeOptions options);
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Main thread: answers one invoke from the window `label` whose page shows `page_uri` (none when
  // unknown). `message` is the call as JSON text ({cmd, args}); none when it could not be written as JSON.
  void handle_invoke(const std::string& label, std::optional<std::string_view> page_uri,
                     std::optional<std::string_view> message, std::unique_ptr<InvokeReply> reply);

  // The update the last successful check offered, kept for the install.
  std::optional<ReleaseEntry> pending_update() const;

  // One shell operation: the caller's label, its arguments, and its answer.
  struct Call {
    const std::string& label;
    const nlohmann::json& args;
    commands::Respond& respond;
  };
  struct Operation {
    // Whether the operation acts on the calling window, which must then exist.
    bool on_window = false;
    void (*body)(Bridge& bridge, WebHost& host, const Call& call) = nullptr;
  };
  // The shell operations by name (without the prefix).
  static const std::map<std::string, Operation, std::less<>>& operation_table();

 private:
  struct PendingUpdate {
    mutable std::mutex mutex;
    std::optional<ReleaseEntry> entry;
  };

  void run_shell_operation(WebHost& host, const std::string& label, const std::string& operation,
                           const nlohmann::json& args, commands::Respond respond);
  static void app_version(Bridge& bridge, WebHost& host, const Call& call);
  static void update_check(Bridge& bridge, WebHost& host, const Call& call);
  static void update_download_and_install(Bridge& bridge, WebHost& host, const Call& call);
  static void relaunch(Bridge& bridge, WebHost& host, const Call& call);

  const AppConfig& config_;
  std::weak_ptr<WebHost> host_;
  commands::Dispatcher& dispatcher_;
  BridgeOptions options_;
  // Shared with the check running on the task pool.
  std::shared_ptr<PendingUpdate> pending_update_ = std::make_shared<PendingUpdate>();
};

}  // namespace murmelo::shell
