#include "platform/key_grab_probe.h"

#include "platform/keys.h"
#include "platform/x11_display.h"
#include "platform/x11_keyboard.h"

namespace murmelo {
namespace {

class X11KeyGrabProbe final : public KeyGrabProbe {
 public:
  bool is_free(std::uint32_t modifiers, std::uint32_t code) override {
    auto conn = x11::Connection::open();
    if (!conn) return false;
    Display* d = (*conn)->get();
    x11::KeyboardMap map;
    map.load(d);
    const auto keycodes = map.keycodes_of(code);
    if (keycodes.empty()) return false;
    unsigned mask = 0;
    if (modifiers & modbit::kAlt) mask |= Mod1Mask;
    if (modifiers & modbit::kCtrl) mask |= ControlMask;
    if (modifiers & modbit::kShift) mask |= ShiftMask;
    if (modifiers & modbit::kWin) mask |= Mod4Mask;
    const Window root = DefaultRootWindow(d);
    bool free = true;
    for (unsigned keycode : keycodes) {
      x11::ErrorTrap trap(d);
      XGrabKey(d, static_cast<int>(keycode), mask, root, False, GrabModeAsync, GrabModeAsync);
      free = trap.check().ok() && free;
      XUngrabKey(d, static_cast<int>(keycode), mask, root);
    }
    XSync(d, False);
    return free;
  }
};

}  // namespace

std::unique_ptr<KeyGrabProbe> make_x11_key_grab_probe() { return std::make_unique<X11KeyGrabProbe>(); }

}  // namespace murmelo
