#include "platform/x11_display.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include "core/log.h"

// Xlib's interface for extensions, for the per-connection error conversion. It is written against Xlib's
// `Status` macro, which x11_headers.h takes back, and defines `min` and `max`.
#define Status int
#include <X11/Xlibint.h>
#undef Status
#undef min
#undef max

namespace murmelo::platform::x11 {
namespace {

constexpr char kTarget[] = "murmelo_lib::platform::x11";

// Xlib's error handler is process-wide; traps are per connection. Errors on connections nobody traps go
// to the handler that was installed before ours (the toolkit's, in the application).
struct Registry {
  std::mutex mutex;
  std::map<Display*, int> traps;  // display → first error code caught (0: none yet)
  std::set<Display*> ours;        // connections of this layer: their stray errors are logged, never fatal
  XErrorHandler previous = nullptr;
};

Registry& registry() {
  static Registry r;
  return r;
}

int on_error(Display* display, XErrorEvent* event) {
  auto& r = registry();
  XErrorHandler previous = nullptr;
  {
    std::lock_guard lock(r.mutex);
    auto it = r.traps.find(display);
    if (it != r.traps.end()) {
      if (it->second == 0) it->second = event->error_code;
      return 0;
    }
    if (!r.ours.count(display)) previous = r.previous;
  }
  if (previous) return previous(display, event);
  core::log::warn(
      kTarget, "X request failed",
      {{"code", static_cast<int>(event->error_code)}, {"request", static_cast<int>(event->request_code)}});
  return 0;
}

int on_io_error(Display*) {
  // The connection is marked dead by its exit handler; returning here keeps the process alive.
  return 0;
}

void on_io_exit(Display*, void* data) {
  static_cast<std::atomic<bool>*>(data)->store(true);
  core::log::warn(kTarget, "connection to the X display lost");
}

// Xlib's error handler is process-wide, and a toolkit in the same process swaps its own in and out (GTK
// does around each of its error traps, and its handler drops the errors of connections it did not open).
// So a trap does not rely on the handler in force: Xlib first converts an error for its connection alone,
// and there the errors of a trapped connection are taken. Others go on to the handler.
Bool on_wire_error(Display* display, XErrorEvent* event, xError*) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.traps.find(display);
  if (it == r.traps.end()) return True;
  if (it->second == 0) it->second = event->error_code;
  return False;
}

void take_errors_per_connection(Display* display) {
  if (XESetWireToError(display, BadRequest, on_wire_error) == on_wire_error) return;
  for (int code = BadRequest + 1; code < 256; ++code) XESetWireToError(display, code, on_wire_error);
}

void install_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    auto previous = XSetErrorHandler(on_error);
    {
      std::lock_guard lock(registry().mutex);
      registry().previous = previous;
    }
    XSetIOErrorHandler(on_io_error);
  });
}

}  // namespace

core::Result<std::unique_ptr<Connection>> Connection::open() {
  install_handlers();
  const char* name = std::getenv("DISPLAY");
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    return core::Error(std::string("cannot open the X display ") +
                       (name && *name ? name : "(DISPLAY is not set)"));
  }
  return std::unique_ptr<Connection>(new Connection(display));
}

Connection::Connection(Display* display) : display_(display) {
  XSetIOErrorExitHandler(display_, on_io_exit, &dead_);
  std::lock_guard lock(registry().mutex);
  registry().ours.insert(display_);
}

Connection::~Connection() {
  {
    std::lock_guard lock(registry().mutex);
    registry().ours.erase(display_);
  }
  if (display_) XCloseDisplay(display_);
}

ErrorTrap::ErrorTrap(Display* display) : display_(display) {
  install_handlers();
  take_errors_per_connection(display_);
  XSync(display_, False);  // errors of earlier requests are not ours
  std::lock_guard lock(registry().mutex);
  registry().traps[display_] = 0;
}

ErrorTrap::~ErrorTrap() {
  XSync(display_, False);
  std::lock_guard lock(registry().mutex);
  registry().traps.erase(display_);
}

int ErrorTrap::code() const {
  std::lock_guard lock(registry().mutex);
  auto it = registry().traps.find(display_);
  return it == registry().traps.end() ? 0 : it->second;
}

core::Status ErrorTrap::check() {
  XSync(display_, False);
  const int c = code();
  if (c == 0) return {};
  return core::Error(error_text(display_, c));
}

std::string error_text(Display* display, int code) {
  char buffer[256] = {};
  XGetErrorText(display, code, buffer, sizeof buffer);
  return buffer[0] != '\0' ? std::string(buffer) : "X error " + std::to_string(code);
}

Atom atom(Display* display, const char* name) { return XInternAtom(display, name, False); }

}  // namespace murmelo::platform::x11
