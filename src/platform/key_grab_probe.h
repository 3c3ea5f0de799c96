// "Could this key combination be taken system-wide right now?": a grab of the combination, released at
// once. A combination another program holds (or the window manager reserves) is not free.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/key_source.h"

namespace murmelo::platform {

class KeyGrabProbe {
 public:
  virtual ~KeyGrabProbe() = default;
  // `modifiers` are binding bits, `vk` a virtual-key code. No display, or a key with no keycode: false.
  virtual bool is_free(std::uint32_t modifiers, std::uint32_t vk) = 0;
};

// A combination `held` covers is the application's own binding: free.
std::unique_ptr<KeyGrabProbe> make_x11_key_grab_probe(std::shared_ptr<const HeldKeyGrabs> held);

}  // namespace murmelo::platform
