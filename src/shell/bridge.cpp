/*
 * Answers the calls a page makes into the program. handle_invoke checks the page's origin, parses
 * the message and sends the call one of two ways: names with the shell prefix go through the
 * access policy to the operation table, the others to the dispatcher. Each call carries a
 * responder that delivers one answer and may be copied into background work. Window operations
 * answer before they return, while the update operations spawn a task and answer from there.
 * update_check records the release it found, and update_download_and_install needs that record, so
 * a check must come first.
 */
#include "shell/bridge.h"

#include <glib.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/log.h"
#include "core/pool.h"

namespace murmelo::shell {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// One pending reply. The last copy of the responder going away without an answer rejects the call, so a
// page never waits for ever.
class PendingReply {
 public:
  explicit PendingReply(std::unique_ptr<InvokeReply> reply) : reply_(std::move(reply)) {}
  ~PendingReply() {
    if (!answered_.exchange(true)) reply_->give(core::Error("the command ended without an answer"));
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // The first answer wins and later ones are dropped. The atomic exchange decides this even when
  // copies of the responder are used on different threads, and also keeps the destructor from
  // answering again.
  void answer(commands::Answer answer) {
    if (answered_.exchange(true)) return;
    reply_->give(std::move(answer));
  }

 private:
  std::unique_ptr<InvokeReply> reply_;
  std::atomic<bool> answered_{false};
};

// The reply has a single owner while a responder is copied freely, so the copies share one
// PendingReply. Its destructor runs when the last copy is gone.
commands::Respond responder_for(std::unique_ptr<InvokeReply> reply) {
  auto pending = std::make_shared<PendingReply>(std::move(reply));
  return [pending](commands::Answer answer) { pending->answer(std::move(answer)); };
}

// Forwards to the update functions. The pool is held by reference and must outlive this object.
class SignedUpdates final : public UpdateService {
 public:
  explicit SignedUpdates(core::BlockingPool& blocking) : blocking_(blocking) {}
  core::Result<std::optional<ReleaseEntry>> check(const UpdaterConfig& config, std::string_view running,
                                                  std::chrono::milliseconds timeout) override {
    return check_for_update(config, running, timeout, blocking_);
  }
  core::Status install(const UpdaterConfig& config, const ReleaseEntry& entry, std::string_view running,
                       const std::filesystem::path& program,
                       const std::function<void(const UpdateProgress&)>& progress) override {
    return download_and_install(config, entry, running, program, progress);
  }

 private:
  core::BlockingPool& blocking_;
};

ordered_json size_json(int w, int h) { return {{"width", w}, {"height", h}}; }
ordered_json position_json(int x, int y) { return {{"x", x}, {"y", y}}; }
ordered_json null_json() { return ordered_json(nullptr); }

// A pixel count from the page; a fraction is dropped. A value no int can hold is refused rather than
// converted: the conversion would be undefined and in practice lands the window at the far edge.
core::Result<int> pixel_arg(const json& args, const char* key) {
  const auto it = args.is_object() ? args.find(key) : args.end();
  if (it == args.end() || !it->is_number()) return core::Error(fmt::format("`{}` must be a number", key));
  const double value = it->get<double>();
  const double whole = std::trunc(value);
  // Written so that NaN and the infinities are refused as well.
  if (!(whole >= std::numeric_limits<int>::min() && whole <= std::numeric_limits<int>::max())) {
    return core::Error(fmt::format("`{}` is {}, outside the pixel range {} to {}", key, value,
                                   std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
  }
  return static_cast<int>(whole);
}

// A monitor without a name is sent with "name" set to null, so the key is present either way.
ordered_json monitor_json(const MonitorInfo& m) {
  return {{"name", m.name ? json(*m.name) : json(nullptr)},
          {"scale_factor", m.scale_factor},
          {"position", position_json(m.geometry.x, m.geometry.y)},
          {"size", size_json(m.geometry.width, m.geometry.height)},
          {"work_area",
           {{"position", position_json(m.work_area.x, m.work_area.y)},
            {"size", size_json(m.work_area.width, m.work_area.height)}}}};
}

// The contentLength of "Started" is null when the size is not known, and "Finished" carries no
// "data" at all.
json progress_json(const UpdateProgress& p) {
  if (p.kind == UpdateProgress::Kind::Started) {
    return {{"event", "Started"},
            {"data", {{"contentLength", p.content_length ? json(*p.content_length) : json(nullptr)}}}};
  }
  if (p.kind == UpdateProgress::Kind::Progress) {
    return {{"event", "Progress"}, {"data", {{"chunkLength", p.chunk_length}}}};
  }
  return {{"event", "Finished"}};
}

using Call = Bridge::Call;

void clipboard_write_text(Bridge&, WebHost& host, const Call& call) {
  const auto it = call.args.is_object() ? call.args.find("text") : call.args.end();
  if (it == call.args.end() || !it->is_string()) {
    call.respond(core::Error("`text` must be a string"));
    return;
  }
  host.write_clipboard_text(it->get<std::string>());
  call.respond(null_json());
}

void window_show(Bridge&, WebHost& host, const Call& call) {
  host.show_window(call.label);
  call.respond(null_json());
}

// Whether the calling window is on screen; when not, the call is answered so.
bool on_screen_or_answer(WebHost& host, const Call& call) {
  if (host.window_on_screen(call.label)) return true;
  call.respond(core::Error("the window is not on screen"));
  return false;
}

void window_outer_size(Bridge&, WebHost& host, const Call& call) {
  if (!on_screen_or_answer(host, call)) return;
  const PixelRect frame = host.window_frame(call.label);
  call.respond(size_json(frame.width, frame.height));
}

void window_outer_position(Bridge&, WebHost& host, const Call& call) {
  if (!on_screen_or_answer(host, call)) return;
  const PixelRect frame = host.window_frame(call.label);
  call.respond(position_json(frame.x, frame.y));
}

void window_scale_factor(Bridge&, WebHost& host, const Call& call) {
  call.respond(ordered_json(host.window_scale_factor(call.label)));
}

// Both values are read before anything moves, so one bad coordinate leaves the window where it
// was. When both are bad the error is about x.
void window_set_position(Bridge&, WebHost& host, const Call& call) {
  auto x = pixel_arg(call.args, "x");
  auto y = pixel_arg(call.args, "y");
  if (!x || !y) {
    call.respond(!x ? x.error() : y.error());
    return;
  }
  host.move_window(call.label, {*x, *y});
  call.respond(null_json());
}

void window_ignore_cursor_events(Bridge&, WebHost& host, const Call& call) {
  const auto it = call.args.is_object() ? call.args.find("ignore") : call.args.end();
  if (it == call.args.end() || !it->is_boolean()) {
    call.respond(core::Error("`ignore` must be a boolean"));
    return;
  }
  // Checked after the argument, so a wrong type is reported even for a window that is not on
  // screen.
  if (!on_screen_or_answer(host, call)) return;
  host.set_ignore_cursor_events(call.label, it->get<bool>());
  call.respond(null_json());
}

void window_set_shape(Bridge&, WebHost& host, const Call& call) {
  // Without a compositing manager a transparent window shows black where the page is see-through, so
  // the window itself is cut to the pill; with one, the page's transparency does it and the cut goes. A
  // window not yet on screen keeps the cut for when it is shown.
  if (host.screen_composited(call.label)) {
    host.clear_window_shape(call.label);
    call.respond(null_json());
    return;
  }
  auto x = pixel_arg(call.args, "x");
  auto y = pixel_arg(call.args, "y");
  auto width = pixel_arg(call.args, "width");
  auto height = pixel_arg(call.args, "height");
  auto radius = pixel_arg(call.args, "radius");
  // All five values must be good before the shape is touched; the first bad one in this order is
  // the one reported.
  for (const core::Result<int>* value : {&x, &y, &width, &height, &radius}) {
    if (!*value) {
      call.respond(core::Error(value->error().to_string()));
      return;
    }
  }
  host.set_window_shape(call.label, rounded_box_rows({*x, *y, *width, *height}, *radius));
  call.respond(null_json());
}

// Answers null, not an error, when the host knows no monitor for the window.
void current_monitor(Bridge&, WebHost& host, const Call& call) {
  const std::optional<MonitorInfo> monitor = host.window_monitor(call.label);
  call.respond(monitor ? monitor_json(*monitor) : null_json());
}

// The overlay gets more than a position: the host turns the raw pointer into the point to report
// and says whether it is within reach. "resting" is sent only when true, so the page must read its
// absence as false.
void cursor_position(Bridge&, WebHost& host, const Call& call) {
  const PixelPoint at = host.pointer_position(call.label);
  if (call.label != "overlay") {
    call.respond(position_json(at.x, at.y));
    return;
  }
  const OverlayPointer pointer = host.overlay_pointer(at);
  ordered_json answer = position_json(pointer.at.x, pointer.at.y);
  answer["within_reach"] = pointer.within_reach;
  if (pointer.resting) answer["resting"] = true;
  call.respond(std::move(answer));
}

}  // namespace

// The character after the origin is checked as well; without that, a longer host name that merely
// begins with the origin's text would pass. A bare origin is accepted.
bool is_app_origin_uri(std::string_view uri) {
  const std::string_view origin = kAppOrigin;
  if (uri.substr(0, origin.size()) != origin) return false;
  const std::string_view rest = uri.substr(origin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::string policy_refusal(std::string_view operation) {
  return fmt::format("the access policy does not allow {} from this window", operation);
}

std::shared_ptr<UpdateService> signed_update_service(core::BlockingPool& blocking) {
  return std::make_shared<SignedUpdates>(blocking);
}

// The host is held weakly, so the bridge does not keep it alive; each use has to lock it and cope
// with its absence. The dispatcher is taken by reference and must outlive the bridge.
Bridge::Bridge(const AppConfig& config, std::weak_ptr<WebHost> host, commands::Dispatcher& dispatcher,
               BridgeOptions options)
    : config_(config), host_(std::move(host)), dispatcher_(dispatcher), options_(std::move(options)) {}

// Keys are names without the shell prefix. The flag says whether the operation needs the calling
// window to exist, which run_shell_operation checks before it calls the body. The table is built
// once, on first use.
const std::map<std::string, Bridge::Operation, std::less<>>& Bridge::operation_table() {
  static const std::map<std::string, Operation, std::less<>> table = {
      {"app_version", {false, &Bridge::app_version}},
      {"update_check", {false, &Bridge::update_check}},
      {"update_download_and_install", {false, &Bridge::update_download_and_install}},
      {"relaunch", {false, &Bridge::relaunch}},
      {"clipboard_write_text", {false, clipboard_write_text}},
      {"window_show", {true, window_show}},
      {"window_outer_size", {true, window_outer_size}},
      {"window_outer_position", {true, window_outer_position}},
      {"window_scale_factor", {true, window_scale_factor}},
      {"window_set_position", {true, window_set_position}},
      {"window_ignore_cursor_events", {true, window_ignore_cursor_events}},
      {"window_set_shape", {true, window_set_shape}},
      {"current_monitor", {true, current_monitor}},
      {"cursor_position", {true, cursor_position}},
  };
  return table;
}

// Every path ends in an answer through the responder, including the refusals. The origin is
// checked before the message is parsed, so a foreign page's text never reaches the JSON parser.
void Bridge::handle_invoke(const std::string& label, std::optional<std::string_view> page_uri,
                           std::optional<std::string_view> message, std::unique_ptr<InvokeReply> reply) {
  commands::Respond respond = responder_for(std::move(reply));
  if (!page_uri || !is_app_origin_uri(*page_uri)) {
    core::log::warn(kLogTarget, "invoke refused from a foreign page",
                    {{"window", label}, {"uri", std::string(page_uri.value_or(""))}});
    respond(core::Error(kForeignOriginRefusal));
    return;
  }
  // Broken JSON gives a discarded value and a missing message gives null; neither is an object, so
  // both end in the same error below.
  const json call = message ? json::parse(*message, nullptr, false) : json();
  const auto cmd = call.is_object() ? call.find("cmd") : call.end();
  if (!call.is_object() || cmd == call.end() || !cmd->is_string()) {
    respond(core::Error("an invoke needs a command name"));
    return;
  }
  const std::string name = cmd->get<std::string>();
  // Missing "args" become an empty object, but a value of another type is passed on as it is; that
  // is why the operations test is_object before they look up a key.
  json args = call.contains("args") ? call["args"] : json::object();
  if (name.rfind(kShellOperationPrefix, 0) == 0) {
    // The strong pointer keeps the host alive until the operation has returned.
    std::shared_ptr<WebHost> host = host_.lock();
    if (!host) {
      respond(core::Error("the shell has stopped"));
      return;
    }
    run_shell_operation(*host, label, name, args, std::move(respond));
    return;
  }
  // Copied before the move below, which gives the responder away. Both share one pending reply, so
  // the unknown command can still be answered here.
  commands::Respond fallback = respond;
  if (!dispatcher_.dispatch({name, std::move(args), label}, std::move(respond))) {
    fallback(core::Error(commands::command_not_found(name)));
  }
}

// The policy is asked first, so an operation it does not list gets the same refusal whether or not
// it exists in the table.
void Bridge::run_shell_operation(WebHost& host, const std::string& label, const std::string& operation,
                                 const json& args, commands::Respond respond) {
  // Only configured windows showing the app's origin reach here; the policy names the labels and operations.
  if (!config_.capabilities.allows(operation, label, true)) {
    respond(core::Error(policy_refusal(operation)));
    return;
  }
  // The policy lists names with the prefix, the table without it, so it is cut off only after the
  // policy check.
  const std::string op = operation.substr(std::string_view(kShellOperationPrefix).size());
  if (core::log::enabled(core::log::Level::trace, kLogTarget)) {
    core::log::trace(kLogTarget, "shell operation", {{"op", op}, {"window", label}});
  }
  const auto& table = operation_table();
  const auto it = table.find(op);
  // A name the table lacks is answered as a window operation would be: the window is asked for first.
  if ((it == table.end() || it->second.on_window) && !host.has_window(label)) {
    respond(core::Error("the calling window is gone"));
    return;
  }
  if (it == table.end()) {
    respond(core::Error(fmt::format("unknown shell operation {}", operation)));
    return;
  }
  it->second.body(*this, host, Call{label, args, respond});
}

// Returns a copy taken under the lock, so the caller can use it while a later check replaces the
// entry.
std::optional<ReleaseEntry> Bridge::pending_update() const {
  std::lock_guard lock(pending_update_->mutex);
  return pending_update_->entry;
}

void Bridge::app_version(Bridge& bridge, WebHost&, const Call& call) {
  call.respond(ordered_json(bridge.config_.identity.version));
}

// Asks the update service on a task and answers from there. A timeoutMs that is missing, negative,
// fractional or not a number gives 8000 ms.
void Bridge::update_check(Bridge& bridge, WebHost&, const Call& call) {
  const auto timeout_it = call.args.is_object() ? call.args.find("timeoutMs") : call.args.end();
  const std::chrono::milliseconds timeout(timeout_it != call.args.end() && timeout_it->is_number_unsigned()
                                              ? timeout_it->get<std::uint64_t>()
                                              : 8000);
  bridge.options_.tasks.get()
      .spawn([config = bridge.config_, updates = bridge.options_.updates, pending = bridge.pending_update_,
              timeout, respond = call.respond]() mutable {
        auto found = updates->check(config.updater, config.identity.version, timeout);
        // A failed check leaves the earlier entry in place, so an update found before can still be
        // installed.
        if (!found) {
          respond(std::move(found).error());
          return;
        }
        std::lock_guard lock(pending->mutex);
        // A check that finds nothing stores an empty entry here, which clears an older find;
        // installing is then refused until a later check succeeds.
        pending->entry = *found;
        if (!*found) {
          respond(ordered_json(nullptr));
          return;
        }
        const ReleaseEntry& e = **found;
        respond(ordered_json{{"current_version", config.identity.version},
                             {"version", e.version},
                             {"date", e.pub_date.empty() ? json(nullptr) : json(e.pub_date)},
                             {"body", e.notes},
                             {"raw_json", e.raw}});
      })
      .abandon();
}

// Installs what the last successful check recorded. The task works on its own copy of the entry,
// so a check made meanwhile does not change what is being installed.
void Bridge::update_download_and_install(Bridge& bridge, WebHost&, const Call& call) {
  std::optional<ReleaseEntry> entry = bridge.pending_update();
  if (!entry) {
    call.respond(core::Error("no update has been found to install"));
    return;
  }
  bridge.options_.tasks.get()
      .spawn([config = bridge.config_, updates = bridge.options_.updates, entry = *entry, weak = bridge.host_,
              label = call.label, respond = call.respond]() mutable {
        // Runs on the task while install works. The event is posted to the main thread, and the
        // host is locked again there because it may have gone between posting and running. With no
        // host the progress is dropped and the install continues.
        const auto progress = [&](const UpdateProgress& p) {
          const std::string text = progress_json(p).dump();
          if (auto host = weak.lock()) {
            host->post_to_main([weak, label, text] {
              if (auto h = weak.lock()) h->deliver_event_to(label, "shell://update-progress", text);
            });
          }
        };
        std::error_code ec;
        const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) {
          respond(core::Error("could not find the running program to update"));
          return;
        }
        core::Status installed =
            updates->install(config.updater, entry, config.identity.version, program, progress);
        respond(installed ? commands::Answer(ordered_json(nullptr))
                          : commands::Answer(std::move(installed).error()));
      })
      .abandon();
}

// Starts a second copy of the program and then ends this one. The exit comes last, so a failed
// start answers with an error and leaves this process running.
void Bridge::relaunch(Bridge& bridge, WebHost& host, const Call& call) {
  if (bridge.options_.before_relaunch) bridge.options_.before_relaunch();
  std::error_code ec;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  // GLib wants a writable argument list that ends in null. The pointer refers into `program`,
  // which must stay alive until the spawn call returns.
  gchar* argv[] = {const_cast<gchar*>(program.c_str()), nullptr};
  GError* error = nullptr;
  if (ec || !g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error)) {
    // If the path could not be read, the spawn is skipped and `error` stays null, hence the second
    // text. GLib's message is copied before the error is freed.
    std::string reason = error != nullptr ? error->message : "the program's path is unknown";
    if (error != nullptr) g_error_free(error);
    call.respond(core::Error("restart failed: " + reason));
    return;
  }
  call.respond(ordered_json(nullptr));
  host.exit_app(0);
}

}  // namespace murmelo::shell
