/* A GTK window with one text view, driven over standard input for the injection tests:
 *   "text"       answers the view's text as hex, one line
 *   "set <hex>"  replaces the text and selects all of it
 *   "quit"       ends the program
 * It answers "ready" once the window is shown and has the focus. The window title is the first argument. */
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>

static GtkTextView* view;
static GtkWidget* window;
static gboolean announced;

/* A window manager may keep the focus where it was when a new window maps on a busy desktop (its
 * focus-stealing rules read the window's user time and what it last saw of the user): until the view has
 * the focus, it is asked for again, with the server's own time, as a click would; from the third ask on,
 * the window also takes it from the server itself, as the tests' own windows do. */
static gboolean ask_for_focus(gpointer data) {
  (void)data;
  static int asks;
  if (announced) return G_SOURCE_REMOVE;
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  if (gdk_window && gtk_widget_get_mapped(window)) {
    gtk_window_present_with_time(GTK_WINDOW(window), gdk_x11_get_server_time(gdk_window));
    if (++asks >= 3) {
      GdkDisplay* display = gdk_window_get_display(gdk_window);
      gdk_x11_display_error_trap_push(display);
      XSetInputFocus(GDK_DISPLAY_XDISPLAY(display), GDK_WINDOW_XID(gdk_window), RevertToParent, CurrentTime);
      gdk_x11_display_error_trap_pop_ignored(display);
    }
  }
  return G_SOURCE_CONTINUE;
}

static gboolean on_focus(GtkWidget* w, GdkEvent* e, gpointer data) {
  (void)w, (void)e, (void)data;
  if (!announced) {
    announced = TRUE;
    printf("ready\n");
    fflush(stdout);
  }
  return FALSE;
}

static void answer_text(void) {
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(view);
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  char* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
  for (const unsigned char* p = (const unsigned char*)text; *p; ++p) printf("%02x", *p);
  printf("\n");
  fflush(stdout);
  g_free(text);
}

static void set_text(const char* hex) {
  GString* s = g_string_new(NULL);
  for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
    unsigned v = 0;
    sscanf(hex + i, "%2x", &v);
    g_string_append_c(s, (char)v);
  }
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(view);
  gtk_text_buffer_set_text(buffer, s->str, (int)s->len);
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  gtk_text_buffer_select_range(buffer, &start, &end);
  g_string_free(s, TRUE);
  printf("ok\n");
  fflush(stdout);
}

static gboolean on_stdin(GIOChannel* channel, GIOCondition condition, gpointer data) {
  (void)condition, (void)data;
  gchar* line = NULL;
  gsize length = 0;
  if (g_io_channel_read_line(channel, &line, &length, NULL, NULL) != G_IO_STATUS_NORMAL) {
    gtk_main_quit();
    return FALSE;
  }
  g_strchomp(line);
  if (strcmp(line, "text") == 0) {
    answer_text();
  } else if (strncmp(line, "set ", 4) == 0) {
    set_text(line + 4);
  } else if (strcmp(line, "quit") == 0) {
    gtk_main_quit();
  }
  g_free(line);
  return TRUE;
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), argc > 1 ? argv[1] : "typing target");
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
  view = GTK_TEXT_VIEW(gtk_text_view_new());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(view, "focus-in-event", G_CALLBACK(on_focus), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  gtk_widget_grab_focus(GTK_WIDGET(view));
  g_timeout_add(250, ask_for_focus, NULL);
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, G_IO_IN | G_IO_HUP, on_stdin, NULL);
  gtk_main();
  return 0;
}
