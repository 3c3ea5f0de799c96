/* Yardstick for the start and idle benchmark: the least a WebKitGTK program does to show the same two
 * windows as murmelo. A 1000 x 720 main window and a 380 x 72 undecorated, transparent overlay, each with a
 * web view loading the web UI's own bundle from a custom scheme (files read from the folder given).
 *
 * The bundle's pages get murmelo's page-side bridge (window.murmelo), and a back end of a few lines answers
 * it: "get_settings" with the settings of a first run, the overlay's questions about its place and the
 * pointer as murmelo answers them while the pointer is far from the pill (so the overlay page rests instead
 * of polling), every other call with null. So the main window goes past its "one sec…" placeholder to the
 * same real page murmelo shows on a first run (the onboarding's first step), with none of murmelo's own work
 * behind the answers.
 *
 * With --as-murmelo the views are made as murmelo makes its own: drawn in software (hardware acceleration
 * never, so no GL context in the web process), the same settings and autoplay policy, the document-viewer
 * cache model, the pages' dark ground behind the view and the window before the first frame, the main window
 * centred. Both ways the overlay's view is made first and the main window's beside it, in its web process.
 * Without it, WebKit's defaults (compositing with GL where WebKit chooses it).
 *
 * With --static instead of a folder, each view shows a small page without scripts: the least an idle
 * WebKitGTK program with two windows costs (the bundle's pages, with nothing to answer them, would keep
 * asking). Prints "page loaded" once the main window's page has loaded; with --hide-main the main window is
 * hidden then, as murmelo's is after its first run. Idles until killed. Each call the pages make is named on
 * standard error ("asked <command>").
 *
 *   bare_webview <ui-dist-folder>|--static [--hide-main] [--as-murmelo] */
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <webkit2/webkit2.h>

/* murmelo's own page-side bridge, the same text its views inject (bare_webview_bridge.cpp). */
const char* murmelo_bridge_script(void);

static const char* dist;
static gboolean hide_main;
static gboolean as_murmelo;
static GtkWidget* main_window;

/* The ground of murmelo's pages, which murmelo gives the view and the window before the first frame. */
static const GdkRGBA kPageGround = {0x0c / 255.0, 0x0c / 255.0, 0x10 / 255.0, 1.0};

/* The settings of a first run, as the settings command answers them: what the main page reads to choose the
 * onboarding. */
static const char kFirstRunSettings[] =
    "{\"FirstRunComplete\":false,"
    "\"Bindings\":[{\"ModifierKeys\":10,\"VirtualKey\":0,\"DisplayName\":\"Ctrl + Win\","
    "\"Mode\":\"PushToTalk\",\"Action\":\"Dictate\"}],"
    "\"AutoStartOnLogin\":false,\"MinimizeToTray\":true,\"CopyToClipboardAutomatically\":false,"
    "\"UseAiEnhancement\":true,\"VoiceCommandsEnabled\":true,\"HistoryEnabled\":true,\"CueSounds\":true,"
    "\"SelectedModel\":\"ParakeetEn\",\"ModelDownloaded\":false,\"LlmRuntime\":\"Embedded\","
    "\"OllamaUrl\":\"http://localhost:11434\",\"AiModel\":\"\",\"Dictionary\":[],\"Snippets\":[],"
    "\"PerAppModes\":[],\"Languages\":[\"en\"],\"AudioDevice\":null,\"TtsVoice\":0,\"TtsVoiceByLanguage\":{},"
    "\"TtsPace\":1,\"TtsVolume\":1,\"TtsOutputDevice\":null}";

/* Canned answers by command; any other command is answered with null. */
static const struct {
  const char* command;
  const char* json;
} kAnswers[] = {
    {"get_settings", kFirstRunSettings},
    {"shell:cursor_position", "{\"x\":0,\"y\":0,\"within_reach\":false}"},
    {"shell:window_outer_position", "{\"x\":770,\"y\":928}"},
    {"shell:window_scale_factor", "1"},
};

static const char* mime_of(const char* path) {
  if (g_str_has_suffix(path, ".js")) return "text/javascript";
  if (g_str_has_suffix(path, ".css")) return "text/css";
  if (g_str_has_suffix(path, ".svg")) return "image/svg+xml";
  if (g_str_has_suffix(path, ".png")) return "image/png";
  return "text/html";
}

static const char kStaticPage[] =
    "<!doctype html><html><head><meta charset=utf-8></head><body style=\"font:13px sans-serif\">"
    "<h1>murmelo</h1><p>Hold the hotkey, speak, let go.</p></body></html>";

static void serve(WebKitURISchemeRequest* request, gpointer data) {
  (void)data;
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (dist == NULL) {
    GInputStream* page = g_memory_input_stream_new_from_data(kStaticPage, sizeof kStaticPage - 1, NULL);
    webkit_uri_scheme_request_finish(request, page, sizeof kStaticPage - 1, "text/html");
    g_object_unref(page);
    return;
  }
  if (path == NULL || strcmp(path, "/") == 0 || strstr(path, "..") != NULL) path = "/index.html";
  char* file = g_build_filename(dist, path, NULL);
  gchar* body = NULL;
  gsize length = 0;
  GError* error = NULL;
  if (!g_file_get_contents(file, &body, &length, &error)) {
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  } else {
    GInputStream* stream = g_memory_input_stream_new_from_data(body, (gssize)length, g_free);
    webkit_uri_scheme_request_finish(request, stream, (gint64)length, mime_of(path));
    g_object_unref(stream);
  }
  g_free(file);
}

/* The back end: the page's call arrives as {cmd, args}; the answer goes back as a value of the page's
 * context, as murmelo's bridge answers. */
static gboolean on_invoke(WebKitUserContentManager* manager, JSCValue* message,
                          WebKitScriptMessageReply* reply, gpointer data) {
  (void)manager;
  (void)data;
  JSCValue* cmd = jsc_value_object_get_property(message, "cmd");
  char* name = jsc_value_to_string(cmd);
  fprintf(stderr, "asked %s\n", name);
  JSCContext* context = jsc_value_get_context(message);
  JSCValue* answer = NULL;
  for (size_t i = 0; i < sizeof kAnswers / sizeof kAnswers[0] && answer == NULL; ++i) {
    if (strcmp(name, kAnswers[i].command) == 0) answer = jsc_value_new_from_json(context, kAnswers[i].json);
  }
  if (answer == NULL) answer = jsc_value_new_null(context);
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  g_free(name);
  g_object_unref(cmd);
  return TRUE;
}

static WebKitUserContentManager* content_manager(void) {
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  if (dist == NULL) return manager;
  const char* const allow_list[] = {"app://localhost/*", NULL};
  WebKitUserScript* script =
      webkit_user_script_new(murmelo_bridge_script(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, NULL);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "invoke", NULL);
  g_signal_connect(manager, "script-message-with-reply-received::invoke", G_CALLBACK(on_invoke), NULL);
  return manager;
}

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)view;
  (void)data;
  if (event != WEBKIT_LOAD_FINISHED) return;
  printf("page loaded\n");
  fflush(stdout);
  if (hide_main) gtk_widget_hide(main_window);
}

static GtkWidget* new_view(WebKitWebContext* context, WebKitWebView* related) {
  WebKitUserContentManager* manager = content_manager();
  WebKitSettings* settings =
      as_murmelo ? webkit_settings_new_with_settings(
                       "enable-developer-extras", FALSE, "media-playback-requires-user-gesture", FALSE,
                       "enable-back-forward-navigation-gestures", FALSE, "hardware-acceleration-policy",
                       WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, NULL)
                 : webkit_settings_new();
  WebKitWebsitePolicies* policies =
      as_murmelo ? webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, NULL)
                 : webkit_website_policies_new();
  GtkWidget* view = related != NULL
                        ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings", settings,
                                       "user-content-manager", manager, "website-policies", policies, NULL)
                        : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                                       "user-content-manager", manager, "website-policies", policies, NULL);
  g_object_unref(policies);
  g_object_unref(settings);
  g_object_unref(manager);
  return view;
}

static GtkWidget* window_with_view(WebKitWebContext* context, WebKitWebView* related, int width, int height,
                                   gboolean overlay, const char* uri, WebKitWebView** view_out) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), overlay ? "bare-overlay" : "bare-main");
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  GtkWidget* view = new_view(context, related);
  if (overlay) {
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
    gtk_window_set_accept_focus(GTK_WINDOW(window), FALSE);
    GdkScreen* screen = gtk_widget_get_screen(window);
    GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
    if (rgba != NULL) gtk_widget_set_visual(window, rgba);
    const GdkRGBA clear = {0, 0, 0, 0};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &clear);
    gtk_window_move(GTK_WINDOW(window), 770, 928);
  } else if (as_murmelo) {
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &kPageGround);
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "window { background-color: rgb(12, 12, 16); }", -1, NULL);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  }
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
  gtk_widget_show_all(window);
  *view_out = WEBKIT_WEB_VIEW(view);
  return window;
}

int main(int argc, char** argv) {
  gdk_set_allowed_backends("x11");
  gtk_init(&argc, &argv);
  if (argc < 2) {
    fprintf(stderr, "usage: bare_webview <ui-dist-folder>|--static [--hide-main] [--as-murmelo]\n");
    return 2;
  }
  dist = strcmp(argv[1], "--static") == 0 ? NULL : argv[1];
  for (int i = 2; i < argc; ++i) {
    if (strcmp(argv[i], "--hide-main") == 0) hide_main = TRUE;
    if (strcmp(argv[i], "--as-murmelo") == 0) as_murmelo = TRUE;
  }
  WebKitWebContext* context = webkit_web_context_new();
  if (as_murmelo) webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
  webkit_web_context_register_uri_scheme(context, "app", serve, NULL, NULL);
  WebKitWebView* overlay_view = NULL;
  WebKitWebView* main_view = NULL;
  window_with_view(context, NULL, 380, 72, TRUE, "app://localhost/index.html#/overlay", &overlay_view);
  main_window =
      window_with_view(context, overlay_view, 1000, 720, FALSE, "app://localhost/index.html#/", &main_view);
  g_signal_connect(main_view, "load-changed", G_CALLBACK(on_load_changed), NULL);
  gtk_main();
  return 0;
}
