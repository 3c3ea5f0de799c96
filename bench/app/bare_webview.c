/* Yardstick for the start and idle benchmark: the least a WebKitGTK program does to show the same two
 * windows as murmelo. A 1000 x 720 main window and a 380 x 72 undecorated, transparent overlay, each with a
 * web view loading the web UI's own bundle from a custom scheme (files read from the folder given), with no
 * back end behind the pages. With --static instead of a folder, each view shows a small page without scripts:
 * the least an idle WebKitGTK program with two windows costs (the bundle's pages, with no back end to answer
 * them, would keep asking). Prints "page loaded" once the main window's page has loaded; with --hide-main
 * the main window is hidden then, as murmelo's is after its first run. Idles until killed.
 *
 *   bare_webview <ui-dist-folder>|--static [--hide-main] */
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <webkit2/webkit2.h>

static const char* dist;
static gboolean hide_main;
static GtkWidget* main_window;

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

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)view;
  (void)data;
  if (event != WEBKIT_LOAD_FINISHED) return;
  printf("page loaded\n");
  fflush(stdout);
  if (hide_main) gtk_widget_hide(main_window);
}

static GtkWidget* window_with_view(WebKitWebContext* context, WebKitWebView* related, int width, int height,
                                   gboolean overlay, const char* uri, WebKitWebView** view_out) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), overlay ? "bare-overlay" : "bare-main");
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  GtkWidget* view = related != NULL ? webkit_web_view_new_with_related_view(related)
                                    : webkit_web_view_new_with_context(context);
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
    fprintf(stderr, "usage: bare_webview <ui-dist-folder>|--static [--hide-main]\n");
    return 2;
  }
  dist = strcmp(argv[1], "--static") == 0 ? NULL : argv[1];
  hide_main = argc > 2 && strcmp(argv[2], "--hide-main") == 0;
  WebKitWebContext* context = webkit_web_context_new();
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                        "app");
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
