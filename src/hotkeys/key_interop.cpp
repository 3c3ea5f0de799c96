/*
 * Turns a modifier mask and a virtual-key code into a display name, an availability verdict and an
 * optional warning for the settings. test_hotkey combines the three, and to_json serialises its
 * result. Availability and warning are worked out separately, so a combination can be free and
 * still carry advice. Key code 0 stands for a modifier-only chord throughout, and no state is kept
 * between calls.
 */
#include "hotkeys/key_interop.h"

#include <fmt/format.h>

#include <vector>

#include "platform/keys.h"

namespace murmelo::hotkeys {
namespace vk = platform::vk;
namespace modbit = platform::modbit;
namespace {

// Returns null for a code without a case, such as kScrollLock, which tells key_name to fall back
// to the hexadecimal form.
const char* named_key(std::uint32_t code) {
  switch (code) {
    case vk::kBackspace:
      return "Backspace";
    case vk::kTab:
      return "Tab";
    case vk::kReturn:
      return "Enter";
    case vk::kShift:
      return "Shift";
    case vk::kControl:
      return "Ctrl";
    case vk::kMenu:
      return "Alt";
    case vk::kPause:
      return "Pause";
    case vk::kCapital:
      return "CapsLock";
    case vk::kEscape:
      return "Esc";
    case vk::kSpace:
      return "Space";
    case vk::kPageUp:
      return "PgUp";
    case vk::kPageDown:
      return "PgDn";
    case vk::kEnd:
      return "End";
    case vk::kHome:
      return "Home";
    case vk::kLeft:
      return "Left";
    case vk::kUp:
      return "Up";
    case vk::kRight:
      return "Right";
    case vk::kDown:
      return "Down";
    case vk::kPrintScreen:
      return "PrintScreen";
    case vk::kInsert:
      return "Insert";
    case vk::kDelete:
      return "Delete";
    case vk::kLWin:
      return "LWin";
    case vk::kRWin:
      return "RWin";
    case vk::kLShift:
      return "LShift";
    case vk::kRShift:
      return "RShift";
    case vk::kLControl:
      return "LCtrl";
    case vk::kRControl:
      return "RCtrl";
    case vk::kLMenu:
      return "LAlt";
    case vk::kRMenu:
      return "RAlt";
    case vk::kSemicolon:
      return ";";
    case vk::kEquals:
      return "=";
    case vk::kComma:
      return ",";
    case vk::kMinus:
      return "-";
    case vk::kPeriod:
      return ".";
    case vk::kSlash:
      return "/";
    case vk::kBacktick:
      return "`";
    case vk::kLeftBracket:
      return "[";
    case vk::kBackslash:
      return "\\";
    case vk::kRightBracket:
      return "]";
    case vk::kQuote:
      return "'";
    default:
      return nullptr;
  }
}

std::string key_name(std::uint32_t code) {
  // Digit and letter codes equal the ASCII codes of the digits and capital letters, so the cast
  // gives the name directly: 0x52 is "R".
  if (vk::is_digit(code) || vk::is_letter(code)) return std::string(1, static_cast<char>(code));
  if (code >= vk::kNumpad0 && code <= vk::kNumpad0 + 9) return fmt::format("Num{}", code - vk::kNumpad0);
  // Covers F1 to F24; kF1 + 11 gives "F12".
  if (code >= vk::kF1 && code <= vk::kF1 + 23) return fmt::format("F{}", code - vk::kF1 + 1);
  if (const char* name = named_key(code)) return name;
  // Pads to at least two hexadecimal digits, so any unknown code still gets a distinct, printable
  // name.
  return fmt::format("VK_0x{:02X}", code);
}

}  // namespace

std::string key_interop::display_name(std::uint32_t modifiers, std::uint32_t virtual_key) {
  // The words are added in a fixed order, so the same mask is written the same way however the
  // user pressed the keys.
  std::vector<std::string> words;
  if (modifiers & modbit::kCtrl) words.emplace_back("Ctrl");
  if (modifiers & modbit::kAlt) words.emplace_back("Alt");
  if (modifiers & modbit::kShift) words.emplace_back("Shift");
  if (modifiers & modbit::kWin) words.emplace_back("Win");
  // With no modifiers either, this is an empty string.
  if (virtual_key == 0) return fmt::format("{}", fmt::join(words, "+"));
  // A modifier or lock key is shown by its own name alone, without the mask: Ctrl with Caps Lock
  // reads "CapsLock".
  if (vk::is_modifier_or_lock(virtual_key) || words.empty()) return key_name(virtual_key);
  return fmt::format("{}+{}", fmt::join(words, "+"), key_name(virtual_key));
}

bool probe_hotkey_free(platform::KeyGrabProbe& probe, std::uint32_t modifiers, std::uint32_t virtual_key) {
  // Code 0 passes whatever the mask is; test_hotkey turns away the empty chord before it gets
  // here.
  if (virtual_key == 0 || virtual_key == vk::kCapital) return true;
  return probe.is_free(modifiers, virtual_key);
}

std::optional<std::string> hotkey_warning(std::uint32_t modifiers, std::uint32_t virtual_key) {
  // The first matching rule decides, so the order of the checks matters. Win+Esc gets the Esc
  // sentence, not the one about Win, and Ctrl+PrintScreen still gets the PrintScreen one because
  // that check precedes the early return for modified chords.
  if (virtual_key == 0 || virtual_key == vk::kCapital) return std::nullopt;
  if (vk::is_modifier(virtual_key)) return "That key does too much on its own — pick a combo instead.";
  if (virtual_key == vk::kEscape) return "Esc is my stop key — I can't take it as a trigger.";
  if (modifiers & modbit::kWin) {
    return "Your desktop captures Win + <key> shortcuts before any app can react. Use a chord without Win, "
           "or "
           "pick a "
           "modifier-only combo (e.g. Ctrl+Win held alone).";
  }
  if (virtual_key == vk::kPrintScreen) return "PrintScreen is owned by the OS screenshot tool.";
  if (virtual_key == vk::kScrollLock) return "ScrollLock toggles keyboard state — picks usually backfire.";
  // Past this point the key is pressed bare: Ctrl+R leaves here without advice, R alone is warned
  // about below, and F5 alone falls through to none.
  if (modifiers & (modbit::kAlt | modbit::kCtrl | modbit::kShift)) return std::nullopt;
  if (vk::is_digit(virtual_key) || vk::is_letter(virtual_key)) {
    return "A bare letter or digit will fire whenever you type that character. Add a modifier, or pick a "
           "function key / unused key instead.";
  }
  return std::nullopt;
}

HotkeyProbe test_hotkey(platform::KeyGrabProbe& probe, std::uint32_t modifiers, std::uint32_t virtual_key) {
  HotkeyProbe out;
  out.display_name = key_interop::display_name(modifiers, virtual_key);
  // The mask limits the test to known modifier bits, so stray bits do not count as a modifier.
  if (virtual_key == 0 && (modifiers & modbit::kAll) == 0) {
    // A modifier-only chord without a modifier would fire on every key and never be let go.
    out.available = false;
  } else if (vk::is_modifier(virtual_key) || virtual_key == vk::kEscape) {
    // These are refused without asking the probe, since even a free grab would not make them
    // usable as triggers.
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
  // Both branches are wrapped as JSON values because the conditional operator needs a common type.
  // The key is written even without a warning.
  j["warning"] = probe.warning ? nlohmann::ordered_json(*probe.warning) : nlohmann::ordered_json(nullptr);
  return j;
}

}  // namespace murmelo::hotkeys
