// Test helpers on the private X display: keys pressed as if typed on the Xvfb keyboard (physical) or
// through XTest (injected), and a plain window that records the key presses it receives.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/x11_headers.h"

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
  // A key synthesised through XTest, as an injector would.
  void injected(KeySym sym, bool down) {
    XTestFakeKeyEvent(d_, keycode(sym), down, CurrentTime);
    XSync(d_, False);
  }

  // Maps a focused window that records key presses.
  void open_window() {
    window_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 10, 10, 200, 100, 0, 0, 0);
    XSelectInput(d_, window_, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
    XMapRaised(d_, window_);
    wait_for([&](const XEvent& e) { return e.type == MapNotify; }, std::chrono::seconds(5));
    XSetInputFocus(d_, window_, RevertToParent, CurrentTime);
    XSync(d_, False);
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
