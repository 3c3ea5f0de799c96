#include "platform/focused_window_x11.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "core/clock.h"
#include "core/thread.h"
#include "platform/front_window.h"

#include "platform/x11_display.h"

namespace murmelo::platform {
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

// The window still exists. Its own trap: callers read the answer under theirs, which would take a gone
// window's error for a failure of the whole read.
bool window_exists(Display* d, Window w) {
  x11::ErrorTrap trap(d);
  XWindowAttributes attributes{};
  return XGetWindowAttributes(d, w, &attributes) != 0 && trap.check().ok();
}

// The window manager's active window, or None. A window manager can go on naming a window for a while after
// it was destroyed, over windows mapped since: a gone one counts as none. Called outside any other error trap
// (it sets its own).
Window live_active_of(Display* d) {
  const Window w = active_of(d);
  return w != None && window_exists(d, w) ? w : None;
}

// The focused window: the window manager's active window, else the input focus. Called outside any other
// error trap.
Window active_window(Display* d) {
  if (const Window w = live_active_of(d); w != None) return w;
  Window focus = None;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  return focus == PointerRoot ? None : focus;
}

// The window itself or the nearest ancestor that carries WM_CLASS (the focus may sit on a child).
Window client_of(Display* d, Window w) {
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

std::optional<unsigned long> pid_of(Display* d, Window w) {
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

// Class, title and program of the client window `w`; nothing when it cannot be read (it vanished).
FocusedWindow describe(Display* d, Window w) {
  x11::ErrorTrap trap(d);  // the window can vanish while it is read
  FocusedWindow out;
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
  if (trap.check().ok()) return out;
  return {};
}

// A connection opened on first use and again after the display was lost.
class LazyConnection {
 public:
  Display* get() {
    if (!conn_ || conn_->dead()) {
      auto opened = x11::Connection::open();
      if (!opened) return nullptr;
      conn_ = std::move(opened).value();
    }
    return conn_->get();
  }

 private:
  std::unique_ptr<x11::Connection> conn_;
};

class X11FocusedWindow final : public FocusedWindowSource {
 public:
  FocusedWindow read() override {
    std::lock_guard lock(mutex_);
    Display* d = conn_.get();
    if (!d) return {};
    const Window w = client_window(d);
    return w == None ? FocusedWindow{} : describe(d, w);
  }

  // The focus check before a paste compares handles only: the class, title and program are not read.
  std::uint64_t handle() override {
    std::lock_guard lock(mutex_);
    Display* d = conn_.get();
    return d ? client_window(d) : None;
  }

 private:
  static Window client_window(Display* d) {
    const Window active = active_window(d);
    x11::ErrorTrap trap(d);
    const Window w = client_of(d, active);
    return trap.check().ok() ? w : None;
  }

  std::mutex mutex_;
  LazyConnection conn_;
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
    if (type == x11::atom(d, "_NET_WM_WINDOW_TYPE_DOCK") ||
        type == x11::atom(d, "_NET_WM_WINDOW_TYPE_DESKTOP")) {
      return false;
    }
  }
  return true;
}

class X11ForeignWindowFocus final : public ForeignWindowFocus {
 public:
  explicit X11ForeignWindowFocus(core::Clock& clock) : clock_(clock) {}

  core::Status refocus() override {
    std::lock_guard lock(mutex_);
    if (!conn_ || conn_->dead()) {
      auto opened = x11::Connection::open();
      if (!opened) return std::move(opened).error();
      conn_ = std::move(opened).value();
    }
    Display* d = conn_->get();
    const Window active = live_active_of(d);
    x11::ErrorTrap trap(d);                                // a listed window can vanish while it is read
    if (active != None && !is_ours(d, active)) return {};  // the user's window is in front already
    // The window manager stacks the most recently active windows on top: the first foreign one from the top
    // is the last the user worked in.
    const std::vector<unsigned long> stacking =
        list_property(d, DefaultRootWindow(d), x11::atom(d, "_NET_CLIENT_LIST_STACKING"), XA_WINDOW);
    Window target = None;
    for (auto it = stacking.rbegin(); it != stacking.rend() && target == None; ++it) {
      if (!is_ours(d, *it) && is_workspace_window(d, *it)) target = *it;
    }
    if (target == None || trap.code() != 0) return core::Error("no window of another program is open");
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = target;
    event.xclient.message_type = x11::atom(d, "_NET_ACTIVE_WINDOW");
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;  // the request comes from the user's action
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(d);
    const core::Clock::Instant deadline = clock_.now() + kTakeFocusWithin;
    for (;;) {
      if (active_of(d) == target) return {};
      if (clock_.now() >= deadline) break;
      clock_.sleep_for(kFocusPoll);
    }
    return core::Error("the window did not take the focus within 500 ms");
  }

 private:
  core::Clock& clock_;
  std::mutex mutex_;
  std::unique_ptr<x11::Connection> conn_;
};

}  // namespace

std::unique_ptr<ForeignWindowFocus> make_x11_foreign_window_focus(core::Clock& clock) {
  return std::make_unique<X11ForeignWindowFocus>(clock);
}

namespace {

// Watches the focus from a connection and thread of its own: the window manager announces the active
// window on the root; without one, the top-level windows report the focus entering them. Each change
// re-reads the focused window, and a window of another program is kept as the user's.
class X11UserWindowWatcher final : public FocusedWindowSource {
 public:
  X11UserWindowWatcher() : stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    auto conn = x11::Connection::open();
    if (!conn || stop_fd_ < 0) return;
    watch_ = std::move(conn).value();
    auto thread = core::NamedThread::start("focus-watch", [this] { run(); });
    if (thread) thread_ = std::move(thread).value();
  }

  ~X11UserWindowWatcher() override {
    if (stop_fd_ >= 0) {
      const std::uint64_t one = 1;
      (void)!::write(stop_fd_, &one, sizeof one);
    }
    thread_.join();
    if (stop_fd_ >= 0) ::close(stop_fd_);
  }
  X11UserWindowWatcher(const X11UserWindowWatcher&) = delete;
  X11UserWindowWatcher& operator=(const X11UserWindowWatcher&) = delete;

  // The last window of another program that had the focus, as it reads now; nothing when there was none
  // or it has been closed.
  FocusedWindow read() override {
    std::lock_guard lock(read_mutex_);
    const Window w = kept_.load();
    if (w == None) return {};
    Display* d = reader_.get();
    return d ? describe(d, w) : FocusedWindow{};
  }

 private:
  void run() {
    Display* d = watch_->get();
    const Window root = DefaultRootWindow(d);
    {
      x11::ErrorTrap trap(d);  // windows listed here can vanish before they are watched
      XSelectInput(d, root, PropertyChangeMask | SubstructureNotifyMask);
      Window root_back = None, parent = None;
      Window* children = nullptr;
      unsigned count = 0;
      if (XQueryTree(d, root, &root_back, &parent, &children, &count)) {
        for (unsigned i = 0; i < count; ++i) XSelectInput(d, children[i], FocusChangeMask);
        if (children) XFree(children);
      }
      (void)trap.check();
    }
    const Atom active = x11::atom(d, "_NET_ACTIVE_WINDOW");
    note_focus(d);
    for (;;) {
      bool changed = false;
      while (!watch_->dead() && XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type == CreateNotify && ev.xcreatewindow.parent == root) {
          x11::ErrorTrap trap(d);
          XSelectInput(d, ev.xcreatewindow.window, FocusChangeMask);
          (void)trap.check();
        }
        changed = changed || ev.type == FocusIn || (ev.type == PropertyNotify && ev.xproperty.atom == active);
      }
      if (watch_->dead()) return;
      if (changed) {
        note_focus(d);  // its round trip may have queued more events: they are read before waiting
        continue;
      }
      pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents & POLLIN) return;
      if (fds[0].revents & (POLLHUP | POLLERR)) XEventsQueued(d, QueuedAfterReading);
    }
  }

  void note_focus(Display* d) {
    const Window active = active_window(d);
    x11::ErrorTrap trap(d);
    const Window w = client_of(d, active);
    const bool users = w != None && !is_ours(d, w) && is_workspace_window(d, w);
    if (trap.check().ok() && users) kept_.store(w);
  }

  int stop_fd_ = -1;
  std::unique_ptr<x11::Connection> watch_;  // the watching thread's only
  std::atomic<Window> kept_{None};
  std::mutex read_mutex_;
  LazyConnection reader_;
  core::NamedThread thread_;
};

}  // namespace

std::unique_ptr<FocusedWindowSource> make_x11_user_window_watcher() {
  return std::make_unique<X11UserWindowWatcher>();
}

}  // namespace murmelo::platform
