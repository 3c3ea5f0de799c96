/* The dictation latency benchmark's window and keyboard: a GTK window with one text view that holds and lets
 * go of a hotkey on the Xvfb keyboard (as a user's fingers would: not marked as synthesised) and tells how
 * long after the release the expected text stood in the view. Driven over standard input:
 *   "focus": gives the window the keyboard focus; answers "ok".
 *   "hold": presses Ctrl and Super; answers "ok".
 *   "release <hex>": lets them go and answers "arrived <us> <start us>" once the view holds the text
 *     (the time from the clock's start to the arrival, and the start itself on CLOCK_MONOTONIC, the clock
 *     the caller converts the program's log stamps to), then empties it.
 *   "xtest <hex>": yardstick; types the text itself through XTest, answers the same way.
 *   "xdotool <hex>": yardstick; runs `xdotool type` with the text, answers the same way.
 * Every answer that waits gives up after 10 s with "missed <text as it stands, hex>". The clock starts before
 * the first key event is sent (or before xdotool is started): the X server's own part, and the time this
 * program waits to be scheduled again, are inside the figure, as they are for a user. */
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>

static GtkTextView* view;
static GtkWidget* window;
static Display* x;
static XDevice* keyboard;
static gchar* expected;
static gint64 started_us;
static guint give_up;
static gboolean focus_asked;

static gchar* from_hex(const char* hex) {
  GString* s = g_string_new(NULL);
  for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
    unsigned v = 0;
    sscanf(hex + i, "%2x", &v);
    g_string_append_c(s, (char)v);
  }
  return g_string_free(s, FALSE);
}

static gchar* view_text(void) {
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(view);
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  return gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
}

static void answer(const char* line) {
  printf("%s\n", line);
  fflush(stdout);
}

static gboolean clear_view(gpointer data) {
  (void)data;
  gtk_text_buffer_set_text(gtk_text_view_get_buffer(view), "", 0);
  return G_SOURCE_REMOVE;
}

static void finish(gboolean arrived) {
  const gint64 elapsed = g_get_monotonic_time() - started_us;
  gchar* text = view_text();
  if (arrived) {
    printf("arrived %" G_GINT64_FORMAT " %" G_GINT64_FORMAT "\n", elapsed, started_us);
  } else {
    printf("missed ");
    for (const unsigned char* p = (const unsigned char*)text; *p; ++p) printf("%02x", *p);
    printf("\n");
  }
  fflush(stdout);
  g_free(text);
  g_clear_pointer(&expected, g_free);
  if (give_up) g_source_remove(give_up);
  give_up = 0;
  g_idle_add(clear_view, NULL);  // not from inside the buffer's own change signal
}

static void on_changed(GtkTextBuffer* buffer, gpointer data) {
  (void)buffer, (void)data;
  if (!expected) return;
  gchar* text = view_text();
  const gboolean there = strstr(text, expected) != NULL;
  g_free(text);
  if (there) finish(TRUE);
}

static gboolean on_give_up(gpointer data) {
  (void)data;
  give_up = 0;
  finish(FALSE);
  return G_SOURCE_REMOVE;
}

static void expect(const char* hex) {
  expected = from_hex(hex);
  give_up = g_timeout_add(10000, on_give_up, NULL);
}

static void physical(KeySym sym, Bool down) {
  XTestFakeDeviceKeyEvent(x, keyboard, XKeysymToKeycode(x, sym), down, NULL, 0, CurrentTime);
}

static void xtest_type(const char* text) {
  for (const char* p = text; *p; ++p) {
    const KeySym sym = *p == ' ' ? XK_space : (KeySym)(unsigned char)*p;
    const KeyCode code = XKeysymToKeycode(x, sym);
    XTestFakeKeyEvent(x, code, True, CurrentTime);
    XTestFakeKeyEvent(x, code, False, CurrentTime);
  }
}

static gboolean on_focus(GtkWidget* w, GdkEvent* e, gpointer data) {
  (void)w, (void)e, (void)data;
  if (focus_asked) {
    focus_asked = FALSE;
    answer("ok");
  }
  return FALSE;
}

static gboolean on_stdin(GIOChannel* channel, GIOCondition condition, gpointer data) {
  (void)condition, (void)data;
  gchar* line = NULL;
  if (g_io_channel_read_line(channel, &line, NULL, NULL, NULL) != G_IO_STATUS_NORMAL) {
    gtk_main_quit();
    return FALSE;
  }
  g_strchomp(line);
  if (strcmp(line, "focus") == 0) {
    gtk_window_present(GTK_WINDOW(window));
    gtk_widget_grab_focus(GTK_WIDGET(view));
    if (gtk_widget_has_focus(GTK_WIDGET(view)) && gtk_window_is_active(GTK_WINDOW(window))) {
      answer("ok");
    } else {
      focus_asked = TRUE;
      XSetInputFocus(x, gdk_x11_window_get_xid(gtk_widget_get_window(window)), RevertToParent, CurrentTime);
      XSync(x, False);
    }
  } else if (strcmp(line, "hold") == 0) {
    physical(XK_Control_L, True);
    physical(XK_Super_L, True);
    XSync(x, False);
    answer("ok");
  } else if (strncmp(line, "release ", 8) == 0) {
    expect(line + 8);
    started_us = g_get_monotonic_time();
    physical(XK_Super_L, False);
    physical(XK_Control_L, False);
    XSync(x, False);
  } else if (strncmp(line, "xtest ", 6) == 0) {
    expect(line + 6);
    started_us = g_get_monotonic_time();
    xtest_type(expected);
    XSync(x, False);
  } else if (strncmp(line, "xdotool ", 8) == 0) {
    expect(line + 8);
    gchar* argv[] = {"xdotool", "type", "--delay", "0", expected, NULL};
    started_us = g_get_monotonic_time();
    if (!g_spawn_async(NULL, argv, NULL, G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL, NULL, NULL, NULL,
                       NULL)) {
      finish(FALSE);
    }
  }
  g_free(line);
  return TRUE;
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  x = XOpenDisplay(NULL);
  int n = 0;
  XDeviceInfo* infos = XListInputDevices(x, &n);
  for (int i = 0; i < n; ++i) {
    if (strcmp(infos[i].name, "Xvfb keyboard") == 0) keyboard = XOpenDevice(x, infos[i].id);
  }
  XFreeDeviceList(infos);
  if (!keyboard) {
    fprintf(stderr, "key_to_text: no Xvfb keyboard on this display\n");
    return 1;
  }
  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "murmelo-latency-target");
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
  view = GTK_TEXT_VIEW(gtk_text_view_new());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(gtk_text_view_get_buffer(view), "changed", G_CALLBACK(on_changed), NULL);
  g_signal_connect(view, "focus-in-event", G_CALLBACK(on_focus), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(window);
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, G_IO_IN | G_IO_HUP, on_stdin, NULL);
  gtk_main();
  XCloseDevice(x, keyboard);
  XCloseDisplay(x);
  return 0;
}
