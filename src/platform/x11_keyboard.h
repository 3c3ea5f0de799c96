// The keyboard as X sees it: keycodes turned into virtual-key codes and back, and which keys the
// physical keyboards (not the synthetic XTest ones) hold down right now.
#pragma once

#include "platform/x11_headers.h"

#include <array>
#include <cstdint>
#include <vector>

namespace murmelo::x11 {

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
  // The XInput device ids of the synthetic (XTest) keyboards.
  const std::vector<int>& synthetic_ids() const { return synthetic_; }

 private:
  Display* display_ = nullptr;
  std::vector<XDevice*> devices_;
  std::vector<int> synthetic_;
};

// The X modifier mask of a binding's modifier bits.
unsigned x_modifiers(std::uint32_t bits);

}  // namespace murmelo::x11
