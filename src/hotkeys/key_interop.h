// Judging a candidate binding before the settings save it: whether it can be taken, how it is written for
// the user, and whether it is a poor choice.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/key_grab_probe.h"

namespace murmelo::hotkeys {

struct HotkeyProbe {
  bool available = false;
  std::string display_name;
  std::optional<std::string> warning;
  bool operator==(const HotkeyProbe&) const = default;
};

namespace key_interop {
// "Ctrl+Alt+Shift+R", "Ctrl+Win", "CapsLock", "VK_0x91".
std::string display_name(std::uint32_t modifiers, std::uint32_t virtual_key);
}  // namespace key_interop

// Whether the combination is free system-wide; modifier-only chords and Caps Lock are served by the hook
// and reported free without asking the system.
bool probe_hotkey_free(platform::KeyGrabProbe& probe, std::uint32_t modifiers, std::uint32_t virtual_key);

// One sentence of advice, or none.
std::optional<std::string> hotkey_warning(std::uint32_t modifiers, std::uint32_t virtual_key);

HotkeyProbe test_hotkey(platform::KeyGrabProbe& probe, std::uint32_t modifiers, std::uint32_t virtual_key);

// {"available", "display_name", "warning"}, in this order; a missing warning is null.
nlohmann::ordered_json to_json(const HotkeyProbe& probe);

}  // namespace murmelo::hotkeys
