#include "platform/focused_window_x11.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "core/clock.h"
#include "platform/front_window.h"

#include "platform/x11_display.h"

namespace murmelo {
namespace {

std::optional<std::string> text_property(Display* d, Window w, Atom property, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, property, 0, 4096, False, type, &actual, &format, &items, &after, &data) !=
      Success) {
    return std::nullopt;
  }
  x11::XPtr<unsigned char> owned(data);
  if (!data || format != 8) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(data), items);
}

// The 32-bit items of a list property of `w` (windows, atoms), e.g. _NET_CLIENT_LIST_STACKING on the root,
// bottom to top.
std::vector<unsigned long> list_property(Display* d, Window w, Atom property, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, property, 0, 4096, False, type, &actual, &format, &items, &after, &data) !=
      Success) {
    return {};
  }
  x11::XPtr<unsigned char> owned(data);
  if (!data || format != 32) return {};
  const auto* values = reinterpret_cast<const unsigned long*>(data);
  return {values, values + items};
}

Window active_of(Display* d) {
  const std::vector<unsigned long> active =
      list_property(d, DefaultRootWindow(d), x11::atom(d, "_NET_ACTIVE_WINDOW"), XA_WINDOW);
  return active.empty() ? None : active.front();
}

std::optional<unsigned long> cardinal_property(Display* d, Window w, Atom property) {
  const std::vector<unsigned long> values = list_property(d, w, property, XA_CARDINAL);
  if (values.empty()) return std::nullopt;
  return values.front();
}

class X11FocusedWindow final : public FocusedWindowSource {
 public:
  FocusedWindow read() override {
    std::lock_guard lock(mutex_);
    if (!conn_ || conn_->dead()) {
      auto opened = x11::Connection::open();
      if (!opened) return {};
      conn_ = std::move(opened).value();
    }
    Display* d = conn_->get();
    x11::ErrorTrap trap(d);  // the window can vanish while it is read
    FocusedWindow out;
    Window w = active_window(d);
    w = client_of(d, w);
    if (w == None || trap.code() != 0) return {};
    out.handle = w;
    XClassHint hint{};
    if (XGetClassHint(d, w, &hint)) {
      if (hint.res_class) out.class_name = hint.res_class;
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
    }
    if (auto t = text_property(d, w, x11::atom(d, "_NET_WM_NAME"), x11::atom(d, "UTF8_STRING"))) {
      out.title = *t;
    } else if (auto t2 = text_property(d, w, XA_WM_NAME, AnyPropertyType)) {
      out.title = *t2;
    }
    if (auto pid = pid_of(d, w)) {
      std::error_code ec;
      auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(*pid) + "/exe", ec);
      if (!ec) out.exe_path = exe.string();
    }
    if (trap.code() != 0) return {};
    return out;
  }

 private:
  static Window active_window(Display* d) {
    if (const Window w = active_of(d); w != None) return w;
    Window focus = None;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    return focus == PointerRoot ? None : focus;
  }

  // The window itself or the nearest ancestor that carries WM_CLASS (the focus may sit on a child).
  static Window client_of(Display* d, Window w) {
    const Atom wm_class = XA_WM_CLASS;
    for (int depth = 0; w != None && depth < 32; ++depth) {
      if (text_property(d, w, wm_class, XA_STRING)) return w;
      Window root = None, parent = None;
      Window* children = nullptr;
      unsigned count = 0;
      if (!XQueryTree(d, w, &root, &parent, &children, &count)) return None;
      if (children) XFree(children);
      if (parent == root) return w;
      w = parent;
    }
    return None;
  }

  static std::optional<unsigned long> pid_of(Display* d, Window w) {
    if (auto pid = cardinal_property(d, w, x11::atom(d, "_NET_WM_PID"))) return pid;
    XResClientIdSpec spec{w, XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* values = nullptr;
    if (XResQueryClientIds(d, 1, &spec, &count, &values) != Success) return std::nullopt;
    std::optional<unsigned long> pid;
    for (long i = 0; i < count; ++i) {
      const pid_t p = XResGetClientPid(&values[i]);
      if (p > 0) pid = static_cast<unsigned long>(p);
    }
    XResClientIdsDestroy(count, values);
    return pid;
  }

  std::mutex mutex_;
  std::unique_ptr<x11::Connection> conn_;
};

}  // namespace

std::unique_ptr<FocusedWindowSource> make_x11_focused_window() {
  return std::make_unique<X11FocusedWindow>();
}

namespace {

constexpr std::chrono::milliseconds kTakeFocusWithin{500};
constexpr std::chrono::milliseconds kFocusPoll{20};

// Ours: the window belongs to this process.
bool is_ours(Display* d, Window w) {
  const auto pid = cardinal_property(d, w, x11::atom(d, "_NET_WM_PID"));
  return pid && *pid == static_cast<unsigned long>(::getpid());
}

// A window the user works in: not a panel, dock or desktop.
bool is_workspace_window(Display* d, Window w) {
  for (const unsigned long type : list_property(d, w, x11::atom(d, "_NET_WM_WINDOW_TYPE"), XA_ATOM)) {
    if (type == x11::atom(d, "_NET_WM_WINDOW_TYPE_DOCK") || type == x11::atom(d, "_NET_WM_WINDOW_TYPE_DESKTOP")) {
      return false;
    }
  }
  return true;
}

class X11ForeignWindowFocus final : public ForeignWindowFocus {
 public:
  explicit X11ForeignWindowFocus(Clock& clock) : clock_(clock) {}

  Status refocus() override {
    std::lock_guard lock(mutex_);
    if (!conn_ || conn_->dead()) {
      auto opened = x11::Connection::open();
      if (!opened) return std::move(opened).error();
      conn_ = std::move(opened).value();
    }
    Display* d = conn_->get();
    x11::ErrorTrap trap(d);  // a listed window can vanish while it is read
    const Window active = active_of(d);
    if (active != None && !is_ours(d, active)) return {};  // the user's window is in front already
    // The window manager stacks the most recently active windows on top: the first foreign one from the top
    // is the last the user worked in.
    const std::vector<unsigned long> stacking =
        list_property(d, DefaultRootWindow(d), x11::atom(d, "_NET_CLIENT_LIST_STACKING"), XA_WINDOW);
    Window target = None;
    for (auto it = stacking.rbegin(); it != stacking.rend() && target == None; ++it) {
      if (!is_ours(d, *it) && is_workspace_window(d, *it)) target = *it;
    }
    if (target == None || trap.code() != 0) return Error("no window of another program is open");
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = target;
    event.xclient.message_type = x11::atom(d, "_NET_ACTIVE_WINDOW");
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;  // the request comes from the user's action
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(d);
    const Clock::Instant deadline = clock_.now() + kTakeFocusWithin;
    for (;;) {
      if (active_of(d) == target) return {};
      if (clock_.now() >= deadline) break;
      clock_.sleep_for(kFocusPoll);
    }
    return Error("the window did not take the focus within 500 ms");
  }

 private:
  Clock& clock_;
  std::mutex mutex_;
  std::unique_ptr<x11::Connection> conn_;
};

}  // namespace

std::unique_ptr<ForeignWindowFocus> make_x11_foreign_window_focus(Clock& clock) {
  return std::make_unique<X11ForeignWindowFocus>(clock);
}

}  // namespace murmelo
