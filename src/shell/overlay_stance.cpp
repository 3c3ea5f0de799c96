#include "shell/overlay_stance.h"

#include <gdk/gdkx.h>

#include "core/panic.h"
#include "platform/x11_headers.h"

namespace murmelo::shell {
namespace {

bool on_x11(GdkDisplay* display) { return display != nullptr && GDK_IS_X11_DISPLAY(display); }

}  // namespace

OverlayStance::OverlayStance() {
  GdkDisplay* display = gdk_display_get_default();
  if (!on_x11(display)) return;
  screen_ = gdk_display_get_default_screen(display);
  // Top-level windows of other programs come and go, move and restack as children of the root window: the
  // root's substructure reports each of them (only when it happens; nothing arrives at idle).
  // Added to what this connection already selects there (GDK keeps its own selection on the root).
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  const Window root = GDK_WINDOW_XID(gdk_screen_get_root_window(screen_));
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(x, root, &attributes) != 0)
    XSelectInput(x, root, attributes.your_event_mask | SubstructureNotifyMask);
  gdk_window_add_filter(nullptr, &OverlayStance::on_x_event, this);
  monitors_handler_ = g_signal_connect_swapped(
      screen_, "monitors-changed", G_CALLBACK(+[](OverlayStance* self) { self->forget(); }), this);
}

OverlayStance::~OverlayStance() {
  unwatch();
  if (screen_ == nullptr) return;
  gdk_window_remove_filter(nullptr, &OverlayStance::on_x_event, this);
  g_signal_handler_disconnect(screen_, monitors_handler_);
}

void OverlayStance::unwatch() {
  if (watched_ != nullptr) {
    g_signal_handler_disconnect(watched_, state_handler_);
    g_signal_handler_disconnect(watched_, destroy_handler_);
  }
  watched_ = nullptr;
  settled_ = nullptr;
  frame_ = 0;
}

unsigned long OverlayStance::xid() const {
  GdkWindow* gdk = watched_ != nullptr ? gtk_widget_get_window(watched_) : nullptr;
  return gdk != nullptr && GDK_IS_X11_WINDOW(gdk) ? GDK_WINDOW_XID(gdk) : 0;
}

void OverlayStance::watch(GtkWidget* overlay) {
  if (screen_ == nullptr) return;
  if (overlay != watched_) {
    unwatch();
    watched_ = overlay;
    // Minimised, hidden by the window manager, or no longer kept above.
    state_handler_ = g_signal_connect_swapped(overlay, "window-state-event",
                                              G_CALLBACK(+[](OverlayStance* self) -> gboolean {
                                                self->forget();
                                                return FALSE;
                                              }),
                                              this);
    destroy_handler_ = g_signal_connect_swapped(overlay, "destroy", G_CALLBACK(+[](OverlayStance* self) {
                                                  self->watched_ = nullptr;
                                                  self->settled_ = nullptr;
                                                  self->frame_ = 0;
                                                }),
                                                this);
  }
  const unsigned long own = xid();
  if (frame_ != 0 || own == 0) return;
  // Shown before it was watched: the frame's reparenting has been missed, so it is looked up once.
  Display* x = GDK_DISPLAY_XDISPLAY(gdk_screen_get_display(screen_));
  const Window root = GDK_WINDOW_XID(gdk_screen_get_root_window(screen_));
  Window at = own;
  for (;;) {
    Window root_return = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(x, at, &root_return, &parent, &children, &count) == 0) return;
    if (children != nullptr) XFree(children);
    if (parent == root || parent == 0) break;
    at = parent;
  }
  frame_ = at;
}

void OverlayStance::settle() {
  settled_ = watched_;
  settled_seen_ = seen_;
}

GdkFilterReturn OverlayStance::on_x_event(GdkXEvent* xevent, GdkEvent*, gpointer self) {
  core::run_guarded([&] { static_cast<OverlayStance*>(self)->on_event(xevent); });
  return GDK_FILTER_CONTINUE;
}

void OverlayStance::on_event(const void* xevent) {
  if (watched_ == nullptr) return;
  const auto* e = static_cast<const XEvent*>(xevent);
  const unsigned long own = xid();
  const Window root = GDK_WINDOW_XID(gdk_screen_get_root_window(screen_));
  switch (e->type) {
    case ReparentNotify:
      if (e->xreparent.window == own) {
        frame_ = e->xreparent.parent == root ? own : e->xreparent.parent;
        forget();
      } else if (e->xreparent.event == root) {
        forget();
      }
      return;
    case ConfigureNotify: {
      const XConfigureEvent& c = e->xconfigure;
      const bool is_frame = c.window == frame_ && frame_ != 0;
      if (c.window != own && !is_frame) {
        // Another top-level window (or the root itself, when the screen changes size).
        if (c.event == root || c.window == root) forget();
        return;
      }
      // Our own request to stay on top, when nothing changes, reports the same configuration again: only a
      // real change forgets.
      const Slot slot = is_frame ? kFrame : (c.send_event ? kSynthetic : kReal);
      seen_[slot] = Seen{c.x, c.y, c.width, c.height, c.above};
      if (settled_ != nullptr && seen_[slot] != settled_seen_[slot]) forget();
      return;
    }
    case MapNotify:
    case UnmapNotify:
    case CirculateNotify:
    case DestroyNotify:
      if (e->xany.window == root || e->xany.window == own || e->xany.window == frame_) forget();
      return;
    default:
      return;
  }
}

}  // namespace murmelo::shell
