/*
 * Translates between X keycodes and virtual-key codes, and reads which keys the XInput slave
 * keyboards hold. A table filled by load answers lookups in both directions without asking the
 * server again. Devices are split by whether their name contains XTEST, so the two groups can be
 * queried apart. The opcode from watch_keyboard_changes is what keyboards_changed needs to
 * recognise its events.
 */
#include "platform/x11_keyboard.h"

#include <cstring>
#include <string_view>

#include "platform/keys.h"
#include "platform/x11_display.h"

namespace murmelo::platform::x11 {

void KeyboardMap::load(Display* display) {
  vk_.fill(0);
  int min_code = 8, max_code = 255;
  XDisplayKeycodes(display, &min_code, &max_code);
  for (int code = min_code; code <= max_code && code < static_cast<int>(vk_.size()); ++code) {
    // Group 0, level 0 is the unshifted symbol of the first layout, so the result does not depend
    // on held modifiers or on the layout in force.
    const KeySym sym = XkbKeycodeToKeysym(display, static_cast<KeyCode>(code), 0, 0);
    if (sym == NoSymbol) continue;
    if (auto v = vk_from_keysym(static_cast<std::uint32_t>(sym))) vk_[code] = *v;
  }
}

std::vector<unsigned> KeyboardMap::keycodes_of(std::uint32_t code) const {
  std::vector<std::uint32_t> wanted{code};
  if (code == vk::kShift) wanted = {vk::kLShift, vk::kRShift};
  if (code == vk::kControl) wanted = {vk::kLControl, vk::kRControl};
  if (code == vk::kMenu) wanted = {vk::kLMenu, vk::kRMenu};
  std::vector<unsigned> out;
  for (unsigned k = 0; k < vk_.size(); ++k) {
    for (auto w : wanted) {
      if (vk_[k] == w) out.push_back(k);
    }
  }
  return out;
}

PhysicalKeyboards::~PhysicalKeyboards() { close(); }

void PhysicalKeyboards::open(Display* display) {
  // Devices opened earlier must be closed on their own connection, before display_ is overwritten;
  // if that connection is gone, forget has to come first.
  close();
  display_ = display;
  int count = 0;
  XIDeviceInfo* info = XIQueryDevice(display, XIAllDevices, &count);
  if (!info) return;
  for (int i = 0; i < count; ++i) {
    // Master keyboards merge the keys of their slaves, which would mix physical and synthetic
    // presses.
    if (info[i].use != XISlaveKeyboard) continue;
    const std::string_view name(info[i].name ? info[i].name : "");
    const bool synthetic = name.find("XTEST") != std::string_view::npos;
    if (synthetic) synthetic_.push_back(info[i].deviceid);
    // A fresh trap per device keeps one failed open, say of a keyboard just unplugged, from
    // counting against the next.
    ErrorTrap trap(display);
    XDevice* device = XOpenDevice(display, static_cast<XID>(info[i].deviceid));
    if (trap.check().ok() && device) (synthetic ? synthetic_devices_ : devices_).push_back(device);
  }
  XIFreeDeviceInfo(info);
}

void PhysicalKeyboards::close() {
  for (auto* d : devices_) XCloseDevice(display_, d);
  for (auto* d : synthetic_devices_) XCloseDevice(display_, d);
  forget();
}

void PhysicalKeyboards::forget() {
  devices_.clear();
  synthetic_devices_.clear();
  synthetic_.clear();
}

bool PhysicalKeyboards::any_down(const std::vector<unsigned>& keycodes) {
  return has_any(down_now(), keycodes);
}

void PhysicalKeyboards::read_keys(Display* display, const std::vector<XDevice*>& devices, KeyBits& bits,
                                  bool& read_any) {
  for (auto* device : devices) {
    XDeviceState* state = XQueryDeviceState(display, device);
    if (!state) continue;
    // Set even when no key is down, so the caller can tell an idle keyboard from one that could
    // not be read.
    read_any = true;
    auto* cls = state->data;
    for (int i = 0; i < state->num_classes; ++i) {
      if (cls->c_class == KeyClass) {
        const char* keys = reinterpret_cast<XKeyState*>(cls)->keys;
        // Keycode 38 is bit 6 of byte 4 (4 × 8 + 6); the OR keeps it set when any one device holds
        // it.
        for (std::size_t b = 0; b < bits.size(); ++b) bits[b] = static_cast<char>(bits[b] | keys[b]);
      }
      cls = reinterpret_cast<XInputClass*>(reinterpret_cast<char*>(cls) + cls->length);
    }
    XFreeDeviceState(state);
  }
}

KeyBits PhysicalKeyboards::down_now() {
  KeyBits bits{};
  bool read_any = false;
  read_keys(display_, devices_, bits, read_any);
  if (read_any) return bits;
  XQueryKeymap(display_, bits.data());
  return bits;
}

// There is no fallback to the core keymap here: it includes physical keys, which would then pass
// for synthetic ones.
KeyBits PhysicalKeyboards::synthetic_down_now() {
  KeyBits bits{};
  bool read_any = false;
  read_keys(display_, synthetic_devices_, bits, read_any);
  return bits;
}

std::optional<int> watch_keyboard_changes(Display* display) {
  int opcode = 0, event = 0, error = 0;
  if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error)) return std::nullopt;
  int major = 2, minor = 0;
  if (XIQueryVersion(display, &major, &minor) != Success) return std::nullopt;
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_HierarchyChanged);
  XIEventMask mask{XIAllDevices, static_cast<int>(sizeof bits), bits};
  ErrorTrap trap(display);
  XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
  if (!trap.check().ok()) return std::nullopt;
  return opcode;
}

bool keyboards_changed(Display* display, int xi_opcode) {
  bool changed = false;
  // The whole queue is emptied even after a match, so several changes waiting together are
  // reported once.
  while (XPending(display) > 0) {
    XEvent ev;
    XNextEvent(display, &ev);
    changed = changed || (ev.type == GenericEvent && ev.xcookie.extension == xi_opcode &&
                          ev.xcookie.evtype == XI_HierarchyChanged);
  }
  return changed;
}

// Alt and Win map to the customary Mod1 and Mod4; the server's own modifier mapping is not
// consulted.
unsigned x_modifiers(std::uint32_t bits) {
  unsigned mask = 0;
  if (bits & modbit::kAlt) mask |= Mod1Mask;
  if (bits & modbit::kCtrl) mask |= ControlMask;
  if (bits & modbit::kShift) mask |= ShiftMask;
  if (bits & modbit::kWin) mask |= Mod4Mask;
  return mask;
}

}  // namespace murmelo::platform::x11
