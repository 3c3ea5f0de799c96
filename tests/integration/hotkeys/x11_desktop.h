// Test helpers on the private X display: keys pressed as if typed on the Xvfb keyboard (physical) or
// through XTest (injected), and a plain window that records the key presses it receives.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/x11_display.h"

namespace murmelo::testing {

inline bool have_display() {
  const char* d = std::getenv("DISPLAY");
  return d != nullptr && *d != '\0';
}

class Desktop {
 public:
  Desktop() : d_(XOpenDisplay(nullptr)) {
    int n = 0;
    XDeviceInfo* infos = XListInputDevices(d_, &n);
    for (int i = 0; i < n; ++i) {
      if (std::strcmp(infos[i].name, "Xvfb keyboard") == 0) keyboard_ = XOpenDevice(d_, infos[i].id);
    }
    XFreeDeviceList(infos);
  }
  ~Desktop() {
    if (keyboard_) XCloseDevice(d_, keyboard_);
    if (window_) XDestroyWindow(d_, window_);
    XCloseDisplay(d_);
  }
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  Display* display() const { return d_; }
  // The window of `open_window`, 0 before.
  Window window() const { return window_; }
  unsigned keycode(KeySym sym) const { return XKeysymToKeycode(d_, sym); }

  // A key typed on the Xvfb keyboard, as a user would.
  void physical(KeySym sym, bool down) {
    XTestFakeDeviceKeyEvent(d_, keyboard_, keycode(sym), down, nullptr, 0, CurrentTime);
    XSync(d_, False);
  }
  void physical_click(KeySym sym) {
    physical(sym, true);
    physical(sym, false);
  }
  // Detaches the Xvfb keyboard from the core keyboard (its keys then reach no window) or attaches it again,
  // as when a keyboard is unplugged and plugged back in.
  void float_keyboard(bool floating) {
    int count = 0;
    XIDeviceInfo* info = XIQueryDevice(d_, XIAllDevices, &count);
    int master = 0;
    for (int i = 0; i < count; ++i) {
      if (info[i].use == XIMasterKeyboard && master == 0) master = info[i].deviceid;
    }
    XIFreeDeviceInfo(info);
    XIAnyHierarchyChangeInfo change{};
    if (floating) {
      change.detach = {XIDetachSlave, static_cast<int>(keyboard_->device_id)};
    } else {
      change.attach = {XIAttachSlave, static_cast<int>(keyboard_->device_id), master};
    }
    XIChangeHierarchy(d_, &change, 1);
    XSync(d_, False);
  }
  // A key synthesised through XTest, as an injector would.
  void injected(KeySym sym, bool down) {
    XTestFakeKeyEvent(d_, keycode(sym), down, CurrentTime);
    XSync(d_, False);
  }

  // Grabs the key with exactly `mask` for this connection; false when another client holds it. With `keep`
  // the grab stays until the object goes (another program holding the combination).
  bool grab(KeySym sym, unsigned mask, bool keep) {
    platform::x11::ErrorTrap trap(d_);
    XGrabKey(d_, static_cast<int>(keycode(sym)), mask, DefaultRootWindow(d_), False, GrabModeAsync,
             GrabModeAsync);
    const bool ok = trap.check().ok();
    if (!ok || !keep) XUngrabKey(d_, static_cast<int>(keycode(sym)), mask, DefaultRootWindow(d_));
    XSync(d_, False);
    return ok;
  }

  // Maps a focused window that records key presses. With `ours` it carries this process's id, as the
  // application's own windows do.
  bool open_window(bool ours = false) {
    window_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 10, 10, 200, 100, 0, 0, 0);
    XStoreName(d_, window_, "murmelo-keys");
    if (ours) {
      const unsigned long pid = static_cast<unsigned long>(::getpid());
      XChangeProperty(d_, window_, XInternAtom(d_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&pid), 1);
      XClassHint hint{const_cast<char*>("murmelo"), const_cast<char*>("Murmelo")};
      XSetClassHint(d_, window_, &hint);
    }
    XSelectInput(d_, window_, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
    XMapRaised(d_, window_);
    XSync(d_, False);
    return focus_window_named("murmelo-keys", std::chrono::seconds(30));
  }

  // Finds the top-level window titled `title` (waiting at most `timeout`), raises it and gives it the focus.
  bool focus_window_named(const std::string& title, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      // Windows of other programs come and go while they are looked at: their errors are not failures.
      platform::x11::ErrorTrap trap(d_);
      Window w = find_named(DefaultRootWindow(d_), title, 0);
      XWindowAttributes attributes{};
      if (w && XGetWindowAttributes(d_, w, &attributes) && attributes.map_state == IsViewable) {
        XRaiseWindow(d_, w);
        XSetInputFocus(d_, w, RevertToParent, CurrentTime);
        XSync(d_, False);
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(d_, &focus, &revert);
        if (focus == w) {
          pollfd none{-1, 0, 0};
          ::poll(&none, 0, 300);  // let the window take the focus before keys come
          return true;
        }
      }
      pollfd none{-1, 0, 0};
      ::poll(&none, 0, 50);
    }
    return false;
  }

  // The modifier state of each key press the window received (by keycode), waiting at most `timeout` for
  // the press of `until`.
  std::map<unsigned, unsigned> press_states(std::chrono::milliseconds timeout, unsigned until) {
    std::map<unsigned, unsigned> out;
    wait_for(
        [&](const XEvent& e) {
          if (e.type == KeyPress) out[e.xkey.keycode] = e.xkey.state;
          return e.type == KeyPress && e.xkey.keycode == until;
        },
        timeout);
    return out;
  }

  // Whether the key is down in the server's (core) keyboard state.
  bool core_down(KeySym sym) {
    char keys[32] = {};
    XQueryKeymap(d_, keys);
    const unsigned k = keycode(sym);
    return (keys[k / 8] >> (k % 8)) & 1;
  }

  // Key presses the window received since the last call (keycodes), waiting at most `timeout` for the
  // press of `until` when it is given.
  std::vector<unsigned> presses(std::chrono::milliseconds timeout, unsigned until = 0) {
    std::vector<unsigned> out;
    wait_for(
        [&](const XEvent& e) {
          if (e.type == KeyPress) out.push_back(e.xkey.keycode);
          return until != 0 && e.type == KeyPress && e.xkey.keycode == until;
        },
        timeout);
    return out;
  }

 private:
  Window find_named(Window w, const std::string& title, int depth) {
    char* name = nullptr;
    if (XFetchName(d_, w, &name) && name) {
      const bool match = title == name;
      XFree(name);
      if (match) return w;
    }
    if (depth > 3) return 0;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d_, w, &root, &parent, &children, &n)) return 0;
    Window found = 0;
    for (unsigned i = 0; i < n && !found; ++i) found = find_named(children[i], title, depth + 1);
    if (children) XFree(children);
    return found;
  }

  template <class Pred>
  bool wait_for(Pred pred, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      XSync(d_, False);
      while (XPending(d_) > 0) {
        XEvent e;
        XNextEvent(d_, &e);
        if (pred(e)) return true;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fd{ConnectionNumber(d_), POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(left.count()));
    }
  }

  Display* d_;
  XDevice* keyboard_ = nullptr;
  Window window_ = 0;
};

}  // namespace murmelo::testing
