// One connection to the X display, owned: errors of requests are trapped per connection instead of
// ending the process, and a connection that breaks marks itself dead instead of exiting.
#pragma once

#include "platform/x11_headers.h"

#include <atomic>
#include <memory>
#include <string>

#include "core/error.h"

namespace murmelo::platform::x11 {

class Connection {
 public:
  // Opens the display named by DISPLAY.
  static core::Result<std::unique_ptr<Connection>> open();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Display* get() const { return display_; }
  // The connection broke; every later request fails.
  bool dead() const { return dead_.load(); }

 private:
  explicit Connection(Display* display);
  Display* display_;
  std::atomic<bool> dead_{false};
};

// Catches the errors of the requests made on one connection while it lives. `check` syncs with the
// server and reports the first error caught, e.g. BadAccess when another client holds a grab.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  // Waits for the server to answer everything sent so far; the first trapped error, or success.
  core::Status check();
  // The X error code of the first trapped error (0: none), without syncing.
  int code() const;

 private:
  Display* display_;
};

// The text of an X error code, as the server's error database words it.
std::string error_text(Display* display, int code);

// The atom of `name`, created when missing.
Atom atom(Display* display, const char* name);

// Frees what Xlib allocated.
struct XFreeDeleter {
  void operator()(void* p) const {
    if (p) XFree(p);
  }
};
template <class T>
using XPtr = std::unique_ptr<T, XFreeDeleter>;

}  // namespace murmelo::platform::x11
