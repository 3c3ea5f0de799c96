// The invoke channel: every call from a page arrives here on the main thread with the label of the
// window that sent it. Application commands go to the dispatcher; "shell:" operations are the shell's
// own and pass the capability policy first. Answers may come from any thread; they are carried back to
// the main thread and given exactly once.
#include <glib.h>

#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "core/log.h"
#include "core/pool.h"
#include "shell/shell.h"
#include "shell/updater.h"

namespace murmelo::shell {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// One pending reply. The last copy of the responder going away without an answer rejects the call, so a
// page never waits for ever.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(retain(context)) {}
  ~PendingReply() {
    if (!answered_.exchange(true)) {
      deliver(Error("the command ended without an answer"));
    }
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void answer(commands::Answer answer) {
    if (answered_.exchange(true)) return;
    deliver(std::move(answer));
  }

 private:
  struct Delivery {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    commands::Answer answer;
  };

  // Hands the answer to the main loop; the references travel with it and are released there.
  void deliver(commands::Answer answer) {
    auto* d = new Delivery{std::exchange(reply_, nullptr), context_.get(), std::move(answer)};
    g_object_ref(d->context);
    context_.reset();
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* d = static_cast<Delivery*>(data);
          if (d->answer) {
            const std::string text =
                d->answer.value().dump(-1, ' ', false, ordered_json::error_handler_t::replace);
            JSCValue* value = jsc_value_new_from_json(d->context, text.c_str());
            webkit_script_message_reply_return_value(d->reply, value);
            g_object_unref(value);
          } else {
            webkit_script_message_reply_return_error_message(d->reply, d->answer.error().to_string().c_str());
          }
          return G_SOURCE_REMOVE;
        },
        d,
        [](gpointer data) {
          auto* d = static_cast<Delivery*>(data);
          webkit_script_message_reply_unref(d->reply);
          g_object_unref(d->context);
          delete d;
        });
  }

  WebKitScriptMessageReply* reply_;
  GObjectRef<JSCContext> context_;
  std::atomic<bool> answered_{false};
};

commands::Respond responder_for(WebKitScriptMessageReply* reply, JSCContext* context) {
  auto pending = std::make_shared<PendingReply>(reply, context);
  return [pending](commands::Answer answer) { pending->answer(std::move(answer)); };
}

std::mutex g_update_mutex;
std::optional<ReleaseEntry> g_pending_update;

ordered_json size_json(int w, int h) { return {{"width", w}, {"height", h}}; }
ordered_json position_json(int x, int y) { return {{"x", x}, {"y", y}}; }

double scale_of(GtkWidget* widget) { return std::max(1, gtk_widget_get_scale_factor(widget)); }

Result<int> pixel_arg(const json& args, const char* key) {
  const auto it = args.is_object() ? args.find(key) : args.end();
  if (it == args.end() || !it->is_number()) return Error(fmt::format("`{}` must be a number", key));
  return static_cast<int>(it->get<double>());
}

ordered_json monitor_json(GdkMonitor* monitor) {
  const int scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle geometry{};
  GdkRectangle work{};
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  const char* model = gdk_monitor_get_model(monitor);
  return {{"name", model != nullptr ? json(model) : json(nullptr)},
          {"scale_factor", scale},
          {"position", position_json(geometry.x * scale, geometry.y * scale)},
          {"size", size_json(geometry.width * scale, geometry.height * scale)},
          {"work_area",
           {{"position", position_json(work.x * scale, work.y * scale)},
            {"size", size_json(work.width * scale, work.height * scale)}}}};
}

}  // namespace

void Shell::handle_invoke(std::string label, WebKitWebView* view, JSCValue* message,
                          WebKitScriptMessageReply* reply) {
  commands::Respond respond = responder_for(reply, jsc_value_get_context(message));
  const char* uri = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
  if (uri == nullptr || !is_app_origin_uri(uri)) {
    log::warn(kLogTarget, "invoke refused from a foreign page", {{"window", label}, {"uri", uri ? uri : ""}});
    respond(Error(kForeignOriginRefusal));
    return;
  }
  char* text = jsc_value_to_json(message, 0);
  const json call = text != nullptr ? json::parse(text, nullptr, false) : json();
  g_free(text);
  const auto cmd = call.is_object() ? call.find("cmd") : call.end();
  if (!call.is_object() || cmd == call.end() || !cmd->is_string()) {
    respond(Error("an invoke needs a command name"));
    return;
  }
  const std::string name = cmd->get<std::string>();
  json args = call.contains("args") ? call["args"] : json::object();
  if (name.rfind(kShellOperationPrefix, 0) == 0) {
    run_shell_operation(label, name, args, std::move(respond));
    return;
  }
  commands::Respond fallback = respond;
  if (!dispatcher_->dispatch({name, std::move(args), label}, std::move(respond))) {
    fallback(Error(commands::command_not_found(name)));
  }
}

void Shell::run_shell_operation(const std::string& label, const std::string& operation, const json& args,
                                commands::Respond respond) {
  // Only configured windows showing the app's origin reach here; the policy names the labels and operations.
  if (!options_.config.capabilities.allows(operation, label, true)) {
    respond(Error(policy_refusal(operation)));
    return;
  }
  const std::string op = operation.substr(std::string_view(kShellOperationPrefix).size());
  if (log::enabled(log::Level::trace, kLogTarget)) {
    log::trace(kLogTarget, "shell operation", {{"op", op}, {"window", label}});
  }
  if (op == "app_version") {
    respond(ordered_json(options_.config.identity.version));
    return;
  }
  if (op == "update_check") {
    const auto timeout_it = args.is_object() ? args.find("timeoutMs") : args.end();
    const std::chrono::milliseconds timeout(timeout_it != args.end() && timeout_it->is_number_unsigned()
                                                ? timeout_it->get<std::uint64_t>()
                                                : 8000);
    runtime::tasks()
        .spawn([config = options_.config, timeout, respond]() mutable {
          auto found = check_for_update(config.updater, config.identity.version, timeout);
          if (!found) {
            respond(Error(found.error().to_string()));
            return;
          }
          std::lock_guard lock(g_update_mutex);
          g_pending_update = *found;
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
    return;
  }
  if (op == "update_download_and_install") {
    std::optional<ReleaseEntry> entry;
    {
      std::lock_guard lock(g_update_mutex);
      entry = g_pending_update;
    }
    if (!entry) {
      respond(Error("no update has been found to install"));
      return;
    }
    std::shared_ptr<EventSink> sink = event_sink();
    std::weak_ptr<Shell> weak = weak_from_this();
    runtime::tasks()
        .spawn([config = options_.config, entry = *entry, weak, label, respond]() mutable {
          const auto progress = [&](const UpdateProgress& p) {
            json payload;
            if (p.kind == UpdateProgress::Kind::Started) {
              payload = {
                  {"event", "Started"},
                  {"data", {{"contentLength", p.content_length ? json(*p.content_length) : json(nullptr)}}}};
            } else if (p.kind == UpdateProgress::Kind::Progress) {
              payload = {{"event", "Progress"}, {"data", {{"chunkLength", p.chunk_length}}}};
            } else {
              payload = {{"event", "Finished"}};
            }
            const std::string text = payload.dump();
            if (auto s = weak.lock()) {
              s->post_to_main([weak, label, text] {
                if (auto s2 = weak.lock()) s2->deliver_event_to(label, "shell://update-progress", text);
              });
            }
          };
          std::error_code ec;
          const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
          if (ec) {
            respond(Error("could not find the running program to update"));
            return;
          }
          Status installed =
              download_and_install(config.updater, entry, config.identity.version, program, progress);
          respond(installed ? commands::Answer(ordered_json(nullptr))
                            : commands::Answer(Error(installed.error().to_string())));
        })
        .abandon();
    return;
  }
  if (op == "relaunch") {
    if (options_.before_relaunch) options_.before_relaunch();
    std::error_code ec;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
    gchar* argv[] = {const_cast<gchar*>(program.c_str()), nullptr};
    GError* error = nullptr;
    if (ec || !g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error)) {
      std::string reason = error != nullptr ? error->message : "the program's path is unknown";
      if (error != nullptr) g_error_free(error);
      respond(Error("restart failed: " + reason));
      return;
    }
    respond(ordered_json(nullptr));
    exit_app(0);
    return;
  }
  if (op == "clipboard_write_text") {
    const auto it = args.is_object() ? args.find("text") : args.end();
    if (it == args.end() || !it->is_string()) {
      respond(Error("`text` must be a string"));
      return;
    }
    const std::string text = it->get<std::string>();
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(),
                           static_cast<gint>(text.size()));
    respond(ordered_json(nullptr));
    return;
  }

  GtkWindow* w = window(label);
  GtkWidget* widget = w != nullptr ? GTK_WIDGET(w) : nullptr;
  if (widget == nullptr) {
    respond(Error("the calling window is gone"));
    return;
  }
  const double scale = scale_of(widget);
  GdkWindow* gdk = gtk_widget_get_window(widget);
  if (op == "window_show") {
    gtk_widget_show(widget);
    respond(ordered_json(nullptr));
  } else if (op == "window_outer_size" || op == "window_outer_position") {
    if (gdk == nullptr) {
      respond(Error("the window is not on screen"));
      return;
    }
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    respond(op == "window_outer_size"
                ? size_json(static_cast<int>(frame.width * scale), static_cast<int>(frame.height * scale))
                : position_json(static_cast<int>(frame.x * scale), static_cast<int>(frame.y * scale)));
  } else if (op == "window_scale_factor") {
    respond(ordered_json(scale));
  } else if (op == "window_set_position") {
    auto x = pixel_arg(args, "x");
    auto y = pixel_arg(args, "y");
    if (!x || !y) {
      respond(Error(!x ? x.error().to_string() : y.error().to_string()));
      return;
    }
    gtk_window_move(w, static_cast<int>(*x / scale), static_cast<int>(*y / scale));
    respond(ordered_json(nullptr));
  } else if (op == "window_ignore_cursor_events") {
    const auto it = args.is_object() ? args.find("ignore") : args.end();
    if (it == args.end() || !it->is_boolean()) {
      respond(Error("`ignore` must be a boolean"));
      return;
    }
    if (gdk == nullptr) {
      respond(Error("the window is not on screen"));
      return;
    }
    if (it->get<bool>()) {
      cairo_region_t* empty = cairo_region_create();
      gdk_window_input_shape_combine_region(gdk, empty, 0, 0);
      cairo_region_destroy(empty);
    } else {
      gdk_window_input_shape_combine_region(gdk, nullptr, 0, 0);
    }
    respond(ordered_json(nullptr));
  } else if (op == "current_monitor") {
    GdkDisplay* display = gtk_widget_get_display(widget);
    GdkMonitor* monitor = gdk != nullptr ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
    respond(monitor != nullptr ? monitor_json(monitor) : ordered_json(nullptr));
  } else if (op == "cursor_position") {
    GdkDisplay* display = gtk_widget_get_display(widget);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    int x = 0;
    int y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    ordered_json answer = position_json(static_cast<int>(x * scale), static_cast<int>(y * scale));
    if (label == "overlay") {
      answer["within_reach"] =
          overlay_pointer_within_reach(static_cast<int>(x * scale), static_cast<int>(y * scale));
    }
    respond(std::move(answer));
  } else {
    respond(Error(fmt::format("unknown shell operation {}", operation)));
  }
}

bool Shell::overlay_pointer_within_reach(int x, int y) {
  if (!pointer_reach_) {
    pointer_reach_ =
        std::make_unique<PointerReach>([this] { return pointer_reach_zone(window("overlay")); },
                                       [this] { deliver_event_to("overlay", "shell://pointer-near", "{}"); });
  }
  return pointer_reach_->within_reach(x, y);
}

}  // namespace murmelo::shell
