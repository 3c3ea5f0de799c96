#include "hotkeys/key_interop.h"

#include <fmt/format.h>

#include <vector>

#include "platform/keys.h"

namespace murmelo {
namespace {

const char* named_key(std::uint32_t code) {
  switch (code) {
    case 8:
      return "Backspace";
    case 9:
      return "Tab";
    case 13:
      return "Enter";
    case 16:
      return "Shift";
    case 17:
      return "Ctrl";
    case 18:
      return "Alt";
    case 19:
      return "Pause";
    case 20:
      return "CapsLock";
    case 27:
      return "Esc";
    case 32:
      return "Space";
    case 33:
      return "PgUp";
    case 34:
      return "PgDn";
    case 35:
      return "End";
    case 36:
      return "Home";
    case 37:
      return "Left";
    case 38:
      return "Up";
    case 39:
      return "Right";
    case 40:
      return "Down";
    case 44:
      return "PrintScreen";
    case 45:
      return "Insert";
    case 46:
      return "Delete";
    case 91:
      return "LWin";
    case 92:
      return "RWin";
    case 160:
      return "LShift";
    case 161:
      return "RShift";
    case 162:
      return "LCtrl";
    case 163:
      return "RCtrl";
    case 164:
      return "LAlt";
    case 165:
      return "RAlt";
    case 186:
      return ";";
    case 187:
      return "=";
    case 188:
      return ",";
    case 189:
      return "-";
    case 190:
      return ".";
    case 191:
      return "/";
    case 192:
      return "`";
    case 219:
      return "[";
    case 220:
      return "\\";
    case 221:
      return "]";
    case 222:
      return "'";
    default:
      return nullptr;
  }
}

std::string key_name(std::uint32_t code) {
  if ((code >= 48 && code <= 57) || (code >= 65 && code <= 90))
    return std::string(1, static_cast<char>(code));
  if (code >= 96 && code <= 105) return fmt::format("Num{}", code - 96);
  if (code >= 112 && code <= 135) return fmt::format("F{}", code - 111);
  if (const char* name = named_key(code)) return name;
  return fmt::format("VK_0x{:02X}", code);
}

bool is_modifier_or_caps(std::uint32_t code) {
  return code == 16 || code == 17 || code == 18 || code == 20 || code == 91 || code == 92 ||
         (code >= 160 && code <= 165);
}

bool is_modifier_key(std::uint32_t code) { return is_modifier_or_caps(code) && code != 20; }

}  // namespace

std::string key_interop::display_name(std::uint32_t modifiers, std::uint32_t virtual_key) {
  std::vector<std::string> words;
  if (modifiers & modbit::kCtrl) words.emplace_back("Ctrl");
  if (modifiers & modbit::kAlt) words.emplace_back("Alt");
  if (modifiers & modbit::kShift) words.emplace_back("Shift");
  if (modifiers & modbit::kWin) words.emplace_back("Win");
  if (virtual_key == 0) return fmt::format("{}", fmt::join(words, "+"));
  if (is_modifier_or_caps(virtual_key) || words.empty()) return key_name(virtual_key);
  return fmt::format("{}+{}", fmt::join(words, "+"), key_name(virtual_key));
}

bool probe_hotkey_free(KeyGrabProbe& probe, std::uint32_t modifiers, std::uint32_t virtual_key) {
  if (virtual_key == 0 || virtual_key == 20) return true;
  return probe.is_free(modifiers, virtual_key);
}

std::optional<std::string> hotkey_warning(std::uint32_t modifiers, std::uint32_t virtual_key) {
  if (virtual_key == 0 || virtual_key == 20) return std::nullopt;
  if (is_modifier_key(virtual_key)) return "That key does too much on its own — pick a combo instead.";
  if (virtual_key == 27) return "Esc is my stop key — I can't take it as a trigger.";
  if (modifiers & modbit::kWin) {
    return "Your desktop captures Win + <key> shortcuts before any app can react. Use a chord without Win, "
           "or "
           "pick a "
           "modifier-only combo (e.g. Ctrl+Win held alone).";
  }
  if (virtual_key == 44) return "PrintScreen is owned by the OS screenshot tool.";
  if (virtual_key == 145) return "ScrollLock toggles keyboard state — picks usually backfire.";
  if (modifiers & (modbit::kAlt | modbit::kCtrl | modbit::kShift)) return std::nullopt;
  if ((virtual_key >= 48 && virtual_key <= 57) || (virtual_key >= 65 && virtual_key <= 90)) {
    return "A bare letter or digit will fire whenever you type that character. Add a modifier, or pick a "
           "function key / unused key instead.";
  }
  return std::nullopt;
}

HotkeyProbe test_hotkey(KeyGrabProbe& probe, std::uint32_t modifiers, std::uint32_t virtual_key) {
  HotkeyProbe out;
  out.display_name = key_interop::display_name(modifiers, virtual_key);
  if (virtual_key == 0 && (modifiers & modbit::kAll) == 0) {
    // A modifier-only chord without a modifier would fire on every key and never be let go.
    out.available = false;
  } else if (is_modifier_key(virtual_key) || virtual_key == 27) {
    out.available = false;
  } else {
    out.available = probe_hotkey_free(probe, modifiers, virtual_key);
  }
  out.warning = hotkey_warning(modifiers, virtual_key);
  return out;
}

nlohmann::ordered_json to_json(const HotkeyProbe& probe) {
  nlohmann::ordered_json j;
  j["available"] = probe.available;
  j["display_name"] = probe.display_name;
  j["warning"] = probe.warning ? nlohmann::ordered_json(*probe.warning) : nlohmann::ordered_json(nullptr);
  return j;
}

}  // namespace murmelo
