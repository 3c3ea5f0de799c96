/*
 * Finds out whether a combination is free by trying to grab it on the root window and letting go
 * again. Bindings the application already holds are answered from the shared record first, since a
 * grab from a second connection would collide with them. Each call opens its own connection and
 * loads a fresh key map, so nothing is kept between calls.
 */
#include "platform/key_grab_probe.h"

#include <utility>

#include "platform/keys.h"
#include "platform/x11_display.h"
#include "platform/x11_keyboard.h"

namespace murmelo::platform {
namespace {

class X11KeyGrabProbe final : public KeyGrabProbe {
 public:
  explicit X11KeyGrabProbe(std::shared_ptr<const HeldKeyGrabs> held) : held_(std::move(held)) {}

  bool is_free(std::uint32_t modifiers, std::uint32_t code) override {
    // The application's own binding is not taken from it.
    if (held_->covers(code, modifiers)) return true;
    auto conn = x11::Connection::open();
    if (!conn) return false;
    Display* d = (*conn)->get();
    x11::KeyboardMap map;
    map.load(d);
    const auto keycodes = map.keycodes_of(code);
    if (keycodes.empty()) return false;
    const unsigned mask = x11::x_modifiers(modifiers);
    const Window root = DefaultRootWindow(d);
    bool free = true;
    for (unsigned keycode : keycodes) {
      x11::ErrorTrap trap(d);
      XGrabKey(d, static_cast<int>(keycode), mask, root, False, GrabModeAsync, GrabModeAsync);
      // The check comes first in the expression so that it runs even after an earlier keycode
      // failed; one refused keycode makes the whole combination taken.
      free = trap.check().ok() && free;
      XUngrabKey(d, static_cast<int>(keycode), mask, root);
    }
    XSync(d, False);
    return free;
  }

 private:
  const std::shared_ptr<const HeldKeyGrabs> held_;
};

}  // namespace

std::unique_ptr<KeyGrabProbe> make_x11_key_grab_probe(std::shared_ptr<const HeldKeyGrabs> held) {
  return std::make_unique<X11KeyGrabProbe>(std::move(held));
}

}  // namespace murmelo::platform
