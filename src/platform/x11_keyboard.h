// The keyboard as X sees it: keycodes turned into virtual-key codes and back, and which keys the
// physical keyboards (not the synthetic XTest ones) hold down right now.
#pragma once

#include "platform/x11_headers.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace murmelo::platform::x11 {

class KeyboardMap {
 public:
  // Reads the keyboard mapping of `display`.
  void load(Display* display);
  // The virtual-key code of a keycode (its plain keysym), 0 when it has none.
  std::uint32_t vk_of(unsigned keycode) const { return keycode < vk_.size() ? vk_[keycode] : 0; }
  // Every keycode whose plain keysym is `vk`; the generic Shift, Ctrl and Alt codes take both sides.
  std::vector<unsigned> keycodes_of(std::uint32_t vk) const;

 private:
  std::array<std::uint32_t, 256> vk_{};
};

using KeyBits = std::array<char, 32>;

inline bool has_key(const KeyBits& bits, unsigned keycode) {
  return keycode < 256 && ((bits[keycode / 8] >> (keycode % 8)) & 1) != 0;
}

inline bool has_any(const KeyBits& bits, const std::vector<unsigned>& keycodes) {
  for (auto k : keycodes) {
    if (has_key(bits, k)) return true;
  }
  return false;
}

// The slave keyboards that are real devices, opened for key-state queries.
class PhysicalKeyboards {
 public:
  PhysicalKeyboards() = default;
  ~PhysicalKeyboards();
  PhysicalKeyboards(const PhysicalKeyboards&) = delete;
  PhysicalKeyboards& operator=(const PhysicalKeyboards&) = delete;

  void open(Display* display);
  void close();
  // Drops the devices without a request, for a connection that is gone.
  void forget();
  // Whether any of `keycodes` is down on a physical keyboard; the core keymap when no device could be read.
  bool any_down(const std::vector<unsigned>& keycodes);
  // The keys down on any physical keyboard, one bit per keycode (as any_down reads them), in one look.
  KeyBits down_now();
  // The keys the synthetic (XTest) keyboards hold, in one look. The server drops a synthetic press of a key
  // they hold already, even when every window sees that key up.
  KeyBits synthetic_down_now();
  // The XInput device ids of the synthetic (XTest) keyboards.
  const std::vector<int>& synthetic_ids() const { return synthetic_; }

 private:
  static void read_keys(Display* display, const std::vector<XDevice*>& devices, KeyBits& bits,
                        bool& read_any);
  Display* display_ = nullptr;
  std::vector<XDevice*> devices_;
  std::vector<XDevice*> synthetic_devices_;
  std::vector<int> synthetic_;
};

// Asks for the device hierarchy's changes (keyboards plugged in, removed, attached or floated) on the
// root window of `display`; the XInput opcode, or nothing when the server cannot send them.
std::optional<int> watch_keyboard_changes(Display* display);

// Reads the events queued on `display` without waiting and says whether one of them was a change of the
// device hierarchy. For a connection on which nothing else is selected.
bool keyboards_changed(Display* display, int xi_opcode);

// The X modifier mask of a binding's modifier bits.
unsigned x_modifiers(std::uint32_t bits);

}  // namespace murmelo::platform::x11
