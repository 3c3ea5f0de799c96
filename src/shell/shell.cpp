#include "shell/shell.h"

#include <libsoup/soup.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "commands/overlay_heartbeat.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/panic.h"
#include "hotkeys/hook_state.h"
#include "settings/data_dir.h"
#include "shell/asset_scheme.h"
#include "shell/bridge_script.h"
#include "shell/embedded_files.h"
#include "shell/icon.h"
#include "shell/overlay_geometry.h"

// Last: Xlib's macros (Status among them) would rename the project's types.
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>
#undef Status

namespace murmelo::shell {
namespace {

constexpr int kDefaultIconSize = 16;
constexpr char kOverlayTarget[] = "murmelo_lib::services::overlay";
// --bg-1 of the stylesheet, the main window's ground.
constexpr GdkRGBA kPageBackground = {0x0c / 255.0, 0x0c / 255.0, 0x10 / 255.0, 1.0};

// Runs a posted function once on the main loop; exceptions stop at this boundary.
gboolean run_posted(gpointer data) {
  core::run_guarded(*static_cast<std::function<void()>*>(data));
  return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

template <class Json>
std::string json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void finish_with_error(WebKitURISchemeRequest* request, const std::string& message) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void finish_with_bytes(WebKitURISchemeRequest* request, std::string bytes, std::string_view mime, int status,
                       const std::vector<std::pair<std::string, std::string>>& headers) {
  const gsize size = bytes.size();
  auto* heap = new std::string(std::move(bytes));
  GBytes* gbytes = g_bytes_new_with_free_func(
      heap->data(), heap->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, heap);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(gbytes);
  g_bytes_unref(gbytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_content_type(response, std::string(mime).c_str());
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers) soup_message_headers_append(h, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, h);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

double scale_of(GtkWidget* widget) { return std::max(1, gtk_widget_get_scale_factor(widget)); }

// Set on a view while its page is loaded in a live web process: from the end of a load until the next load
// starts or the process ends.
constexpr char kPageLoaded[] = "murmelo-page-loaded";

// How a view's page is drawn. WebKit's software drawing lays each new frame over the last one in its own
// copy of the page, which only an opaque page covers: on a see-through page the pixels a frame leaves clear
// keep what was there (a shrinking pill leaves its wider outlines behind), and where a compositing manager
// shows the window's transparency they stay on screen. There the page is drawn by WebKit's compositor, which
// starts every frame from nothing. Without one the window is cut to the pill and software drawing does.
WebKitHardwareAccelerationPolicy drawing_policy(bool transparent, GdkScreen* screen) {
  return transparent && screen != nullptr && gdk_screen_is_composited(screen)
             ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
             : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
}

void mark_page_loaded(WebKitWebView* view, bool loaded) {
  g_object_set_data(G_OBJECT(view), kPageLoaded, GINT_TO_POINTER(loaded ? 1 : 0));
  // A page that goes can no longer end the hotkey capture it began, which would keep the hotkeys silent.
  if (!loaded && hotkeys::hotkey_capture().active()) hotkeys::set_hotkey_capture({});
}

// Whether WebKit, which supervises the web process, holds the page for alive: loaded, its process running
// and answering. Asking costs the web process nothing.
bool page_alive(WebKitWebView* view) {
  return GPOINTER_TO_INT(g_object_get_data(G_OBJECT(view), kPageLoaded)) != 0 &&
         webkit_web_view_get_is_web_process_responsive(view);
}

// An invoke's WebKit reply. The answer is handed to the main loop; the references travel with it and are
// released there.
class WebKitInvokeReply final : public InvokeReply {
 public:
  WebKitInvokeReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(retain(context)) {}
  ~WebKitInvokeReply() override {
    if (reply_ != nullptr) deliver(std::nullopt);
  }
  WebKitInvokeReply(const WebKitInvokeReply&) = delete;
  WebKitInvokeReply& operator=(const WebKitInvokeReply&) = delete;

  void give(commands::Answer answer) override {
    if (reply_ != nullptr) deliver(std::move(answer));
  }

 private:
  struct Delivery {
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* context = nullptr;
    std::optional<commands::Answer> answer;

    // Main thread: hands the answer to the page.
    void give() {
      if (!answer) return;
      if (*answer) {
        const std::string text = json_text(answer->value());
        JSCValue* value = jsc_value_new_from_json(context, text.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
      } else {
        webkit_script_message_reply_return_error_message(reply, answer->error().to_string().c_str());
      }
    }
  };

  void deliver(std::optional<commands::Answer> answer) {
    auto* d = new Delivery{std::exchange(reply_, nullptr), context_.get(), std::move(answer)};
    g_object_ref(d->context);
    context_.reset();
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          core::run_guarded([d = static_cast<Delivery*>(data)] { d->give(); });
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
};

}  // namespace

// One window with its web view. The GTK window owns the view; the slot is dropped when the window is
// destroyed.
struct Shell::WindowSlot {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
};

class Shell::Events final : public core::EventSink {
 public:
  explicit Events(std::weak_ptr<Shell> shell) : shell_(std::move(shell)) {}
  core::Status emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    std::shared_ptr<Shell> shell = shell_.lock();
    if (!shell || shell->quitting()) return core::Error("the shell has stopped");
    std::string name(event);
    std::string text = json_text(payload);
    std::weak_ptr<Shell> weak = shell;
    shell->post_to_main([weak, name = std::move(name), text = std::move(text)] {
      if (auto s = weak.lock()) s->deliver_event(name, text);
    });
    return {};
  }

 private:
  std::weak_ptr<Shell> shell_;
};

Shell::Shell(ShellOptions options) : options_(std::move(options)) {}

std::shared_ptr<Shell> Shell::create(ShellOptions options) {
  std::shared_ptr<Shell> shell(new Shell(std::move(options)));
  shell->events_ = std::make_shared<Events>(shell);
  shell->dispatcher_ =
      std::make_unique<commands::Dispatcher>(shell->options_.state, *shell, shell->options_.hooks);
  shell->bridge_ = std::make_unique<Bridge>(
      shell->options_.config, std::weak_ptr<WebHost>(shell), *shell->dispatcher_,
      BridgeOptions{shell->options_.tasks, signed_update_service(shell->options_.blocking),
                    shell->options_.before_relaunch});
  shell->icon_ = draw_app_icon(kDefaultIconSize);
  shell->overlay_stance_ = std::make_unique<OverlayStance>();
  shell->register_schemes();
  return shell;
}

Shell::~Shell() {
  // Commands still running on the pools reach the shell through the dispatcher: it lets go of the shell
  // before anything of the shell goes.
  bridge_.reset();
  dispatcher_.reset();
  // Taken out first: destroying a window reports back through on_window_destroyed.
  auto windows = std::move(windows_);
  windows_.clear();
  for (auto& [label, slot] : windows) {
    if (slot->window != nullptr) gtk_widget_destroy(slot->window);
  }
  if (context_ != nullptr) g_object_unref(context_);
}

void Shell::register_schemes() {
  context_ = webkit_web_context_new();
  // Pages of the program's own, loaded once: no memory goes to caching pages or resources for later.
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  for (const char* scheme : {"app", kAssetScheme}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  webkit_web_context_register_uri_scheme(
      context_, "app",
      [](WebKitURISchemeRequest* request, gpointer self) {
        core::run_guarded([&] { static_cast<Shell*>(self)->serve_app(request); });
      },
      this, nullptr);
  webkit_web_context_register_uri_scheme(
      context_, kAssetScheme,
      [](WebKitURISchemeRequest* request, gpointer self) {
        core::run_guarded([&] { static_cast<Shell*>(self)->serve_asset(request); });
      },
      this, nullptr);
}

void Shell::serve_app(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  core::Result<ServedFile> file =
      lookup_file(embedded_files(), path != nullptr && path[0] != '\0' ? path : "/");
  if (!file) {
    finish_with_error(request, file.error().to_string());
    return;
  }
  std::vector<std::pair<std::string, std::string>> headers;
  if (file->mime == "text/html") {
    headers.emplace_back("Content-Security-Policy",
                         policy_with_hashes(options_.config.csp, embedded_script_hashes()));
  }
  finish_with_bytes(request, std::move(file->bytes), file->mime, 200, headers);
}

void Shell::serve_asset(WebKitURISchemeRequest* request) {
  // Recordings are for the app's own pages only.
  WebKitWebView* requester = webkit_uri_scheme_request_get_web_view(request);
  const char* page = requester != nullptr ? webkit_web_view_get_uri(requester) : nullptr;
  if (page == nullptr || !is_app_origin_uri(page)) {
    finish_with_error(request, "not an asset this page may read");
    return;
  }
  const std::filesystem::path root =
      options_.recordings_root.empty() ? settings::data_dir() / "recordings" : options_.recordings_root;
  core::Result<std::filesystem::path> path =
      resolve_asset_uri(webkit_uri_scheme_request_get_uri(request), root);
  if (!path) {
    core::log::warn(kLogTarget, "asset request refused",
                    {{"uri", webkit_uri_scheme_request_get_uri(request)}});
    finish_with_error(request, path.error().to_string());
    return;
  }
  std::ifstream in(*path, std::ios::binary | std::ios::ate);
  if (!in) {
    finish_with_error(request, "not an asset this page may read");
    return;
  }
  const auto size = static_cast<std::uint64_t>(in.tellg());
  SoupMessageHeaders* request_headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* range_header =
      request_headers != nullptr ? soup_message_headers_get_one(request_headers, "Range") : nullptr;
  const RangeAnswer range = parse_range(
      range_header != nullptr ? std::optional<std::string_view>(range_header) : std::nullopt, size);
  std::vector<std::pair<std::string, std::string>> headers = {{"Accept-Ranges", "bytes"},
                                                              {"Access-Control-Allow-Origin", kAppOrigin}};
  if (range.kind == RangeKind::Unsatisfiable) {
    headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
    finish_with_bytes(request, {}, "audio/wav", 416, headers);
    return;
  }
  ByteRange r{0, size == 0 ? 0 : size - 1};
  if (range.kind == RangeKind::Partial) r = range.range;
  std::string bytes(size == 0 ? 0 : r.last - r.first + 1, '\0');
  in.seekg(static_cast<std::streamoff>(r.first));
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!in) {
    finish_with_error(request, "not an asset this page may read");
    return;
  }
  int status = 200;
  if (range.kind == RangeKind::Partial) {
    status = 206;
    headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", r.first, r.last, size));
  }
  const std::string mime = path->extension() == ".wav" ? "audio/wav" : "application/octet-stream";
  finish_with_bytes(request, std::move(bytes), mime, status, headers);
}

WebKitWebView* Shell::build_view(const std::string& label, bool transparent) {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  const char* const allow_list[] = {"app://localhost/*", nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "invoke", nullptr);

  struct InvokeTarget {
    Shell* shell;
    std::string label;
    WebKitWebView* view = nullptr;
  };
  auto* target = new InvokeTarget{this, label};
  g_signal_connect_data(
      ucm, "script-message-with-reply-received::invoke",
      G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                     gpointer data) -> gboolean {
        auto* t = static_cast<InvokeTarget*>(data);
        core::run_guarded([&] { t->shell->handle_invoke(t->label, t->view, value, reply); });
        return TRUE;
      }),
      target, [](gpointer data, GClosure*) { delete static_cast<InvokeTarget*>(data); }, GConnectFlags(0));

  WebKitWebsitePolicies* policies =
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  // The windows' pages share one web process: a view made beside another is related to it. Each process
  // costs tens of megabytes, and the program's two small pages never need to be kept apart.
  WebKitWebView* sibling = nullptr;
  for (const auto& [other, slot] : windows_) {
    if (slot->view != nullptr) sibling = slot->view;
  }
  // Two small pages of our own draw well enough in software. Compositing would give the web process a GL
  // context with its threads and buffers (tens of megabytes, and a software GL's busy threads where there is
  // no GPU), all day, for a pill that mostly sits still. Given at construction: the page is made with it.
  // The one exception is a see-through page on a composited screen (see drawing_policy).
  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "media-playback-requires-user-gesture", FALSE,
      "enable-back-forward-navigation-gestures", FALSE, "hardware-acceleration-policy",
      drawing_policy(transparent, gdk_screen_get_default()), nullptr);
  auto* view = WEBKIT_WEB_VIEW(
      sibling != nullptr ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", sibling, "user-content-manager",
                                        ucm, "website-policies", policies, "settings", settings, nullptr)
                         : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                        ucm, "website-policies", policies, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(policies);
  g_object_unref(ucm);
  target->view = view;

  if (transparent) {
    const GdkRGBA clear = {0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  } else {
    // The page's own ground colour, so a window shown before the first paint is not a white flash.
    webkit_web_view_set_background_color(view, &kPageBackground);
  }

  // The web process shows both windows' pages; when it crashes (or is ended for its memory), both are loaded
  // again in a new one instead of staying blank.
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer) {
                     if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_FINISHED)
                       mark_page_loaded(v, event == WEBKIT_LOAD_FINISHED);
                   }),
                   nullptr);
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason reason, gpointer) {
                     mark_page_loaded(v, false);
                     if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
                     core::run_guarded([&] {
                       core::log::warn(
                           kLogTarget,
                           fmt::format("the web process ended ({}); loading the page again",
                                       reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory"));
                     });
                     webkit_web_view_reload(v);
                   }),
                   nullptr);

  // Only the app's own pages are shown: navigation elsewhere and new windows are refused.
  g_signal_connect(
      view, "decide-policy",
      G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                     gpointer) -> gboolean {
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
          webkit_policy_decision_ignore(decision);
          return TRUE;
        }
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (uri != nullptr && is_app_origin_uri(uri)) return FALSE;
        core::run_guarded([&] {
          core::log::warn(kLogTarget, "navigation away from the app refused", {{"uri", uri ? uri : ""}});
        });
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }),
      nullptr);
  return view;
}

WebKitWebView* Shell::create_detached_view(std::string_view label) {
  WebKitWebView* view = build_view(std::string(label), false);
  g_object_ref_sink(view);
  return view;
}

core::Result<Shell::WindowSlot*> Shell::build_window(const WindowConfig& c) {
  if (windows_.contains(c.label))
    return core::Error(fmt::format("a window labelled \"{}\" already exists", c.label));
  auto slot = std::make_unique<WindowSlot>();
  slot->label = c.label;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(window);
  gtk_window_set_title(w, c.title.c_str());
  gtk_window_set_icon(w, icon_.get());
  gtk_window_set_default_size(w, c.width, c.height);
  gtk_window_set_resizable(w, c.resizable);
  gtk_window_set_decorated(w, c.decorations);
  gtk_window_set_keep_above(w, c.always_on_top);
  gtk_window_set_skip_taskbar_hint(w, c.skip_taskbar);
  gtk_window_set_skip_pager_hint(w, c.skip_taskbar);
  gtk_window_set_focus_on_map(w, c.focus);
  if (!c.focus && !c.decorations) {
    // The overlay: never takes the keyboard from the application the user types into.
    gtk_window_set_accept_focus(w, FALSE);
    gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
  }
  if (c.center) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  if (c.min_width || c.min_height) {
    GdkGeometry hints{};
    hints.min_width = c.min_width.value_or(0);
    hints.min_height = c.min_height.value_or(0);
    gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (c.transparent) {
    gtk_widget_set_app_paintable(window, TRUE);
    GdkScreen* screen = gtk_widget_get_screen(window);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window, visual);
    // Where nothing can draw it see-through the window shows nothing until its page says where to cut it:
    // a window shown before that would be a black box.
    if (!gdk_screen_is_composited(screen)) {
      cairo_region_t* nothing = cairo_region_create();
      gtk_widget_shape_combine_region(window, nothing);
      cairo_region_destroy(nothing);
      // GTK hands a window's shape to the X server only when it next paints, after the window is on screen:
      // on a busy machine it would show uncut for a while. The X window is cut to nothing as soon as it
      // exists; GTK's own cut, the same, follows.
      g_signal_connect_after(window, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer) {
                               GdkWindow* gdk = gtk_widget_get_window(widget);
                               if (gdk == nullptr || !GDK_IS_X11_WINDOW(gdk)) return;
                               XShapeCombineRectangles(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk),
                                                       ShapeBounding, 0, 0, nullptr, 0, ShapeSet, YXBanded);
                             }),
                             nullptr);
    }
  }
  if (!c.transparent) {
    // The window's own ground is drawn before the web view's first frame: the page's ground, not the
    // theme's light grey.
    GtkCssProvider* css = gtk_css_provider_new();
    const std::string rule =
        fmt::format("window {{ background-color: rgb({}, {}, {}); }}", std::lround(kPageBackground.red * 255),
                    std::lround(kPageBackground.green * 255), std::lround(kPageBackground.blue * 255));
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }
  WebKitWebView* view = build_view(c.label, c.transparent);
  if (!c.resizable) gtk_widget_set_size_request(GTK_WIDGET(view), c.width, c.height);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  slot->window = window;
  slot->view = view;

  struct DestroyTarget {
    Shell* shell;
    std::string label;
  };
  g_signal_connect_data(
      window, "destroy", G_CALLBACK(+[](GtkWidget* widget, gpointer data) {
        auto* t = static_cast<DestroyTarget*>(data);
        core::run_guarded([&] { t->shell->on_window_destroyed(t->label, widget); });
      }),
      new DestroyTarget{this, c.label},
      [](gpointer data, GClosure*) { delete static_cast<DestroyTarget*>(data); }, GConnectFlags(0));
  // The page learns when its window is shown or hidden.
  for (const char* signal : {"map", "unmap"}) {
    struct VisibilityTarget {
      Shell* shell;
      std::string label;
      bool visible;
    };
    g_signal_connect_data(
        window, signal, G_CALLBACK(+[](GtkWidget*, gpointer data) {
          auto* t = static_cast<VisibilityTarget*>(data);
          core::run_guarded([&] {
            t->shell->deliver_event_to(t->label, "shell://window-visibility",
                                       t->visible ? R"({"visible":true})" : R"({"visible":false})");
          });
        }),
        new VisibilityTarget{this, c.label, std::string_view(signal) == "map"},
        [](gpointer data, GClosure*) { delete static_cast<VisibilityTarget*>(data); }, GConnectFlags(0));
  }

  if (c.transparent) {
    // A compositing manager that starts (or ends) after the window was made changes how its page must be
    // drawn and whether the window is cut to the page's outline. A page switched between the two ways of
    // drawing while it runs can keep showing its last frame drawn the old way, so the window is made anew,
    // drawn the new way from its first frame, as one made after the change would be.
    struct ScreenTarget {
      std::weak_ptr<Shell> shell;
      std::string label;
    };
    g_object_set_data_full(G_OBJECT(window), "murmelo-screen-target",
                           new ScreenTarget{weak_from_this(), c.label},
                           [](gpointer data) { delete static_cast<ScreenTarget*>(data); });
    g_signal_connect_object(
        gtk_widget_get_screen(window), "composited-changed", G_CALLBACK(+[](GdkScreen*, gpointer w) {
          auto* t = static_cast<ScreenTarget*>(g_object_get_data(G_OBJECT(w), "murmelo-screen-target"));
          if (auto shell = t->shell.lock()) shell->remake_after_screen_change(t->label);
        }),
        window, GConnectFlags(0));
  }

  webkit_web_view_load_uri(view, (std::string(kAppOrigin) + "/" + c.url).c_str());
  if (c.visible) gtk_widget_show(window);
  WindowSlot* raw = slot.get();
  windows_.emplace(c.label, std::move(slot));
  return raw;
}

void Shell::on_window_destroyed(const std::string& label, GtkWidget* widget) {
  const auto it = windows_.find(label);
  if (it != windows_.end() && it->second->window == widget) windows_.erase(it);
}

void Shell::remake_after_screen_change(const std::string& label) {
  // Not from within the screen's signal, which the window being destroyed is connected to.
  post_to_main([weak = weak_from_this(), label] {
    auto s = weak.lock();
    if (s == nullptr) return;
    if (GtkWidget* old = s->widget_of(label)) gtk_widget_destroy(old);
    if (label == "overlay") {
      s->ensure_overlay_on_main();
      return;
    }
    const WindowConfig* c = s->options_.config.window(label);
    if (c == nullptr) return;
    if (core::Result<WindowSlot*> built = s->build_window(*c); !built) {
      core::log::error(kLogTarget, "remaking the window " + label + " failed: " + built.error().to_string());
    }
  });
}

core::Status Shell::create_configured_windows() {
  for (const WindowConfig& c : options_.config.windows) {
    auto slot = build_window(c);
    if (!slot) return std::move(slot).error();
    if (c.label == "main") {
      // The close button hides the main window and the application lives on in the tray, unless the user
      // turned "Tuck away instead of quitting" off: then closing quits.
      g_signal_connect((*slot)->window, "delete-event",
                       G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer self) -> gboolean {
                         gtk_widget_hide(w);
                         auto* shell = static_cast<Shell*>(self);
                         core::run_guarded([&] {
                           if (shell->options_.state && !shell->options_.state->settings().minimize_to_tray) {
                             core::log::info(kLogTarget, "main window closed with tuck-away off: quitting");
                             shell->exit_app(0);
                           }
                         });
                         return TRUE;
                       }),
                       this);
    }
  }
  return {};
}

GtkWindow* Shell::window(std::string_view label) const {
  const auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : GTK_WINDOW(it->second->window);
}

WebKitWebView* Shell::web_view(std::string_view label) const {
  const auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second->view;
}

void Shell::post_to_main(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)), delete_posted);
}

core::Status Shell::run_on_main_and_wait(std::function<void()> fn, std::chrono::milliseconds timeout) {
  const auto failed = [](const core::PanicInfo& panic) {
    return core::Error(panic.payload.value_or(core::kNonStringPanicPayload))
        .context("the window work failed");
  };
  if (std::this_thread::get_id() == main_thread_) {
    if (std::optional<core::PanicInfo> panic = core::run_guarded(fn)) return failed(*panic);
    return {};
  }
  // Shared with the posted work, which may still run after the caller has stopped waiting.
  struct Outcome {
    std::mutex mutex;
    std::condition_variable_any cv;
    bool done = false;
    std::optional<core::PanicInfo> panic;
  };
  auto outcome = std::make_shared<Outcome>();
  post_to_main([fn = std::move(fn), outcome] {
    std::optional<core::PanicInfo> panic = core::run_guarded(fn);
    std::lock_guard lock(outcome->mutex);
    outcome->done = true;
    outcome->panic = std::move(panic);
    outcome->cv.notify_all();
  });
  core::Clock& clock = core::Clock::real();
  std::unique_lock lock(outcome->mutex);
  if (!clock.wait_until(lock, outcome->cv, clock.now() + timeout, [&] { return outcome->done; })) {
    return core::Error("the main thread did not get to the window work in time");
  }
  if (outcome->panic) return failed(*outcome->panic);
  return {};
}

int Shell::run() {
  loop_running_ = true;
  gtk_main();
  loop_running_ = false;
  return exit_code_;
}

void Shell::exit_app(int code) {
  std::weak_ptr<Shell> weak = weak_from_this();
  quitting_.store(true);
  post_to_main([weak, code] {
    if (auto s = weak.lock()) {
      s->exit_code_ = code;
      if (gtk_main_level() > 0) gtk_main_quit();
    }
  });
}

std::shared_ptr<core::EventSink> Shell::event_sink() { return events_; }

namespace {

// Hands an event to the page's dispatcher when `view` shows the app's own pages; false when it shows anything
// else. The script is the same text for every event, its name and payload passed beside it: a script of its
// own per event (thirty level events a second while a recording lasts) is compiled and kept by the web
// process, which grew by megabytes over each long dictation.
bool dispatch_in_app_page(WebKitWebView* view, const std::string& name, const std::string& payload_json) {
  const char* uri = webkit_web_view_get_uri(view);
  if (uri == nullptr || !is_app_origin_uri(uri)) return false;
  static constexpr char kDispatch[] =
      "window.__murmelo_dispatch && window.__murmelo_dispatch(name, JSON.parse(payload));";
  const auto text = [](const std::string& s) {
    return g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)
               ? g_variant_new_string(s.c_str())
               : g_variant_new_take_string(g_utf8_make_valid(s.data(), static_cast<gssize>(s.size())));
  };
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&args, "{sv}", "name", text(name));
  g_variant_builder_add(&args, "{sv}", "payload", text(payload_json));
  // WebKit only borrows the arguments: the floating reference is sunk here and given back after the call.
  GVariant* owned = g_variant_ref_sink(g_variant_builder_end(&args));
  webkit_web_view_call_async_javascript_function(view, kDispatch, -1, owned, nullptr, nullptr, nullptr,
                                                 nullptr, nullptr);
  g_variant_unref(owned);
  return true;
}

}  // namespace

void Shell::deliver_event(const std::string& name, const std::string& payload_json) {
  int delivered = 0;
  for (const auto& [label, slot] : windows_) {
    if (dispatch_in_app_page(slot->view, name, payload_json)) ++delivered;
  }
  for (const EventObserver& observer : observers_) core::run_guarded([&] { observer(name, payload_json); });
  if (core::log::enabled(core::log::Level::trace, kLogTarget)) {
    core::log::trace(kLogTarget, "event sent", {{"event", name}, {"views", delivered}});
  }
}

void Shell::deliver_event_to(std::string_view label, const std::string& name,
                             const std::string& payload_json) {
  WebKitWebView* view = web_view(label);
  const bool delivered = view != nullptr && dispatch_in_app_page(view, name, payload_json);
  if (core::log::enabled(core::log::Level::trace, kLogTarget)) {
    core::log::trace(kLogTarget, "event sent", {{"event", name}, {"views", delivered ? 1 : 0}});
  }
}

void Shell::show_main() {
  std::weak_ptr<Shell> weak = weak_from_this();
  post_to_main([weak] {
    if (auto s = weak.lock()) s->show_main_on_main();
  });
}

void Shell::show_main_on_main() {
  GtkWindow* w = window("main");
  if (w == nullptr) {
    core::log::warn("murmelo_lib::services::tray", "show_main: main window not found");
    return;
  }
  gtk_widget_show(GTK_WIDGET(w));
  gtk_window_deiconify(w);
  // Asked for from outside any input event of ours (a second start, the tray): with no time of its own the
  // window manager may give the focus yet leave the window under the one the user clicked last. The
  // server's time now is later than that click, so the request counts as the newest; the raise asks for the
  // top of the stack outright.
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(w));
  if (gdk_window != nullptr && GDK_IS_X11_WINDOW(gdk_window)) {
    gtk_window_present_with_time(w, gdk_x11_get_server_time(gdk_window));
    gdk_window_raise(gdk_window);
  } else {
    gtk_window_present(w);
  }
}

bool Shell::overlay_window_exists() {
  auto exists = std::make_shared<bool>(false);
  std::weak_ptr<Shell> weak = weak_from_this();
  const core::Status asked = run_on_main_and_wait([weak, exists] {
    if (auto s = weak.lock()) *exists = s->window("overlay") != nullptr;
  });
  // Read only once the main thread is done with it.
  return asked && *exists;
}

void Shell::destroy_overlay_window() {
  std::weak_ptr<Shell> weak = weak_from_this();
  if (core::Status done = run_on_main_and_wait([weak] {
        if (auto s = weak.lock()) {
          if (GtkWindow* w = s->window("overlay")) gtk_widget_destroy(GTK_WIDGET(w));
        }
      });
      !done) {
    core::log::warn(kOverlayTarget, "overlay destroy: " + done.error().to_string());
  }
}

core::Status Shell::create_overlay_window() {
  commands::OVERLAY_LAST_HEARTBEAT().store(0, std::memory_order_relaxed);
  commands::OVERLAY_GRACE_UNTIL().store(core::uptime_ms() + commands::kOverlayGraceMs,
                                        std::memory_order_relaxed);
  auto built = std::make_shared<core::Status>();
  std::weak_ptr<Shell> weak = weak_from_this();
  MURMELO_TRY_STATUS(run_on_main_and_wait([weak, built] {
    auto s = weak.lock();
    if (!s) {
      *built = core::Error("the shell has stopped");
      return;
    }
    const WindowConfig* c = s->options_.config.window("overlay");
    if (c == nullptr) {
      *built = core::Error("the configuration has no overlay window");
      return;
    }
    auto slot = s->build_window(*c);
    *built = slot ? core::Status() : core::Status(std::move(slot).error());
  }));
  return *built;
}

void Shell::ensure_overlay_window() {
  std::weak_ptr<Shell> weak = weak_from_this();
  if (core::Status done = run_on_main_and_wait([weak] {
        if (auto s = weak.lock()) s->ensure_overlay_on_main();
      });
      !done) {
    core::log::warn(kOverlayTarget, "overlay check: " + done.error().to_string());
  }
}

void Shell::ensure_overlay_on_main() {
  GtkWindow* w = window("overlay");
  if (w == nullptr) {
    core::log::warn(kOverlayTarget, "overlay window missing — recreating");
    commands::OVERLAY_LAST_HEARTBEAT().store(0, std::memory_order_relaxed);
    commands::OVERLAY_GRACE_UNTIL().store(core::uptime_ms() + commands::kOverlayGraceMs,
                                          std::memory_order_relaxed);
    const WindowConfig* c = options_.config.window("overlay");
    core::Result<WindowSlot*> slot =
        c != nullptr ? build_window(*c)
                     : core::Result<WindowSlot*>(core::Error("no overlay window configured"));
    if (!slot) {
      core::log::error(kOverlayTarget, "overlay recreate failed: " + slot.error().to_string());
      return;
    }
    w = GTK_WINDOW((*slot)->window);
  }
  // The page proves it runs with one heartbeat when it starts; from then on the shell answers for it while
  // WebKit holds it alive, so no timer wakes the page (or its web process) all day long just to say so.
  if (commands::OVERLAY_LAST_HEARTBEAT().load(std::memory_order_relaxed) != 0 &&
      page_alive(web_view("overlay"))) {
    commands::OVERLAY_LAST_HEARTBEAT().store(std::max<std::uint64_t>(core::uptime_ms(), 1),
                                             std::memory_order_relaxed);
  }
  GtkWidget* widget = GTK_WIDGET(w);
  // Nothing the display reported since the last check could have moved, hidden or covered the window: it
  // is still where and as it should be, and asking the X server again would only wake it and its clients.
  if (overlay_stance_->holds(widget)) return;
  overlay_stance_->watch(widget);
  GdkWindow* gdk = gtk_widget_get_window(widget);
  const GdkWindowState state = gdk != nullptr ? gdk_window_get_state(gdk) : GdkWindowState(0);
  bool in_order = gdk != nullptr && gtk_widget_get_mapped(widget) && (state & GDK_WINDOW_STATE_ABOVE) != 0 &&
                  (state & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN)) == 0;
  if (gdk != nullptr && (state & GDK_WINDOW_STATE_ICONIFIED) != 0) gtk_window_deiconify(w);
  if (!gtk_widget_get_visible(widget)) gtk_widget_show(widget);
  gtk_window_set_keep_above(w, TRUE);
  gdk = gtk_widget_get_window(widget);
  if (gdk != nullptr) gdk_window_raise(gdk);

  GdkDisplay* display = gtk_widget_get_display(widget);
  GdkMonitor* monitor = gdk != nullptr ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
  if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr || gdk == nullptr) return;
  const double scale = scale_of(widget);
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk, &frame);
  // Just after its first show the window's frame may not be configured yet (1x1): place it by the size
  // it asked for then, or it lands off-centre until the next tick.
  int requested_width = 0, requested_height = 0;
  gtk_window_get_size(w, &requested_width, &requested_height);
  frame.width = std::max(frame.width, requested_width);
  frame.height = std::max(frame.height, requested_height);
  if (frame.width <= 0 || frame.height <= 0) return;
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);
  const int mscale = gdk_monitor_get_scale_factor(monitor);
  const PixelRect physical{area.x * mscale, area.y * mscale, area.width * mscale, area.height * mscale};
  const PixelPoint target =
      overlay_target(physical, static_cast<int>(frame.width * scale), static_cast<int>(frame.height * scale));
  const PixelPoint current{static_cast<int>(frame.x * scale), static_cast<int>(frame.y * scale)};
  if (overlay_needs_move(current, target)) {
    gtk_window_move(w, static_cast<int>(target.x / scale), static_cast<int>(target.y / scale));
    in_order = false;
  }
  // Settled only once a check found nothing to do; what it did is confirmed by the next one.
  if (in_order) overlay_stance_->settle();
}

void Shell::handle_invoke(const std::string& label, WebKitWebView* view, JSCValue* message,
                          WebKitScriptMessageReply* reply) {
  auto answer_to = std::make_unique<WebKitInvokeReply>(reply, jsc_value_get_context(message));
  const char* uri = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
  const std::unique_ptr<char, decltype(&g_free)> text(jsc_value_to_json(message, 0), g_free);
  bridge_->handle_invoke(label, uri != nullptr ? std::optional<std::string_view>(uri) : std::nullopt,
                         text ? std::optional<std::string_view>(text.get()) : std::nullopt,
                         std::move(answer_to));
}

GtkWidget* Shell::widget_of(std::string_view label) const {
  GtkWindow* w = window(label);
  return w != nullptr ? GTK_WIDGET(w) : nullptr;
}

GdkWindow* Shell::gdk_window_of(std::string_view label) const {
  GtkWidget* widget = widget_of(label);
  return widget != nullptr ? gtk_widget_get_window(widget) : nullptr;
}

void Shell::write_clipboard_text(const std::string& text) {
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(),
                         static_cast<gint>(text.size()));
}

bool Shell::has_window(std::string_view label) { return widget_of(label) != nullptr; }

bool Shell::window_on_screen(std::string_view label) { return gdk_window_of(label) != nullptr; }

void Shell::show_window(std::string_view label) {
  if (GtkWidget* widget = widget_of(label)) gtk_widget_show(widget);
}

PixelRect Shell::window_frame(std::string_view label) {
  GdkWindow* gdk = gdk_window_of(label);
  if (gdk == nullptr) return {};
  const double scale = scale_of(widget_of(label));
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk, &frame);
  return {static_cast<int>(frame.x * scale), static_cast<int>(frame.y * scale),
          static_cast<int>(frame.width * scale), static_cast<int>(frame.height * scale)};
}

double Shell::window_scale_factor(std::string_view label) {
  GtkWidget* widget = widget_of(label);
  return widget != nullptr ? scale_of(widget) : 1.0;
}

void Shell::move_window(std::string_view label, PixelPoint position) {
  GtkWindow* w = window(label);
  if (w == nullptr) return;
  const double scale = scale_of(GTK_WIDGET(w));
  gtk_window_move(w, static_cast<int>(position.x / scale), static_cast<int>(position.y / scale));
}

void Shell::set_ignore_cursor_events(std::string_view label, bool ignore) {
  GdkWindow* gdk = gdk_window_of(label);
  if (gdk == nullptr) return;
  if (ignore) {
    cairo_region_t* empty = cairo_region_create();
    gdk_window_input_shape_combine_region(gdk, empty, 0, 0);
    cairo_region_destroy(empty);
  } else {
    gdk_window_input_shape_combine_region(gdk, nullptr, 0, 0);
  }
}

bool Shell::screen_composited(std::string_view label) {
  GtkWidget* widget = widget_of(label);
  return widget != nullptr && gdk_screen_is_composited(gtk_widget_get_screen(widget));
}

// Kept on the widget, which puts the cut on its window whenever one is made: a cut asked for before the
// window was first shown is there from its first frame.
void Shell::set_window_shape(std::string_view label, const std::vector<PixelRect>& rows) {
  GtkWidget* widget = widget_of(label);
  if (widget == nullptr) return;
  cairo_region_t* region = cairo_region_create();
  for (const PixelRect& row : rows) {
    const cairo_rectangle_int_t rect{row.x, row.y, row.width, row.height};
    cairo_region_union_rectangle(region, &rect);
  }
  gtk_widget_shape_combine_region(widget, region);
  cairo_region_destroy(region);
}

void Shell::clear_window_shape(std::string_view label) {
  if (GtkWidget* widget = widget_of(label)) gtk_widget_shape_combine_region(widget, nullptr);
}

std::optional<MonitorInfo> Shell::window_monitor(std::string_view label) {
  GtkWidget* widget = widget_of(label);
  GdkWindow* gdk = gdk_window_of(label);
  if (widget == nullptr || gdk == nullptr) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gtk_widget_get_display(widget), gdk);
  if (monitor == nullptr) return std::nullopt;
  const int scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle geometry{};
  GdkRectangle work{};
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  const char* model = gdk_monitor_get_model(monitor);
  const auto physical = [scale](const GdkRectangle& r) {
    return PixelRect{r.x * scale, r.y * scale, r.width * scale, r.height * scale};
  };
  return MonitorInfo{model != nullptr ? std::optional<std::string>(model) : std::nullopt, scale,
                     physical(geometry), physical(work)};
}

PixelPoint Shell::pointer_position(std::string_view label) {
  GtkWidget* widget = widget_of(label);
  if (widget == nullptr) return {};
  const double scale = scale_of(widget);
  GdkDisplay* display = gtk_widget_get_display(widget);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  int x = 0;
  int y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  return {static_cast<int>(x * scale), static_cast<int>(y * scale)};
}

OverlayPointer Shell::overlay_pointer(PixelPoint at) {
  if (!pointer_reach_) {
    pointer_reach_ =
        std::make_unique<PointerReach>([this] { return pointer_reach_zone(window("overlay")); },
                                       [this] { deliver_event_to("overlay", "shell://pointer-near", "{}"); });
  }
  const PointerAnswer said = pointer_reach_->answer(at.x, at.y);
  return {{said.x, said.y}, said.within_reach, said.resting};
}

}  // namespace murmelo::shell
