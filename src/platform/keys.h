// Keys as the bindings store them: Windows virtual-key codes and modifier bits, with the X keysyms that
// stand for each code on a US layout, used both ways (events to codes, codes to grabs and injection).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace murmelo::platform {

namespace vk {
inline constexpr std::uint32_t kBackspace = 0x08;
inline constexpr std::uint32_t kTab = 0x09;
inline constexpr std::uint32_t kReturn = 0x0D;
inline constexpr std::uint32_t kShift = 0x10;
inline constexpr std::uint32_t kControl = 0x11;
inline constexpr std::uint32_t kMenu = 0x12;
inline constexpr std::uint32_t kPause = 0x13;
inline constexpr std::uint32_t kCapital = 0x14;
inline constexpr std::uint32_t kEscape = 0x1B;
inline constexpr std::uint32_t kSpace = 0x20;
inline constexpr std::uint32_t kPageUp = 0x21;
inline constexpr std::uint32_t kPageDown = 0x22;
inline constexpr std::uint32_t kEnd = 0x23;
inline constexpr std::uint32_t kHome = 0x24;
inline constexpr std::uint32_t kLeft = 0x25;
inline constexpr std::uint32_t kUp = 0x26;
inline constexpr std::uint32_t kRight = 0x27;
inline constexpr std::uint32_t kDown = 0x28;
inline constexpr std::uint32_t kPrintScreen = 0x2C;
inline constexpr std::uint32_t kInsert = 0x2D;
inline constexpr std::uint32_t kDelete = 0x2E;
inline constexpr std::uint32_t k0 = 0x30;  // the digits run to k0 + 9, the letters to kA + 25
inline constexpr std::uint32_t kA = 0x41;
inline constexpr std::uint32_t kLWin = 0x5B;
inline constexpr std::uint32_t kRWin = 0x5C;
inline constexpr std::uint32_t kApps = 0x5D;
inline constexpr std::uint32_t kNumpad0 = 0x60;  // to kNumpad0 + 9
inline constexpr std::uint32_t kNumpadMultiply = 0x6A;
inline constexpr std::uint32_t kNumpadAdd = 0x6B;
inline constexpr std::uint32_t kNumpadSubtract = 0x6D;
inline constexpr std::uint32_t kNumpadDecimal = 0x6E;
inline constexpr std::uint32_t kNumpadDivide = 0x6F;
inline constexpr std::uint32_t kF1 = 0x70;  // to kF1 + 23 (F24)
inline constexpr std::uint32_t kNumLock = 0x90;
inline constexpr std::uint32_t kScrollLock = 0x91;
inline constexpr std::uint32_t kLShift = 0xA0;
inline constexpr std::uint32_t kRShift = 0xA1;
inline constexpr std::uint32_t kLControl = 0xA2;
inline constexpr std::uint32_t kRControl = 0xA3;
inline constexpr std::uint32_t kLMenu = 0xA4;
inline constexpr std::uint32_t kRMenu = 0xA5;
// The punctuation keys of a US layout, by their plain character.
inline constexpr std::uint32_t kSemicolon = 0xBA;
inline constexpr std::uint32_t kEquals = 0xBB;
inline constexpr std::uint32_t kComma = 0xBC;
inline constexpr std::uint32_t kMinus = 0xBD;
inline constexpr std::uint32_t kPeriod = 0xBE;
inline constexpr std::uint32_t kSlash = 0xBF;
inline constexpr std::uint32_t kBacktick = 0xC0;
inline constexpr std::uint32_t kLeftBracket = 0xDB;
inline constexpr std::uint32_t kBackslash = 0xDC;
inline constexpr std::uint32_t kRightBracket = 0xDD;
inline constexpr std::uint32_t kQuote = 0xDE;

constexpr bool is_digit(std::uint32_t code) { return code >= k0 && code <= k0 + 9; }
constexpr bool is_letter(std::uint32_t code) { return code >= kA && code <= kA + 25; }
}  // namespace vk

// Modifier bits of a binding.
namespace modbit {
inline constexpr std::uint32_t kAlt = 1;
inline constexpr std::uint32_t kCtrl = 2;
inline constexpr std::uint32_t kShift = 4;
inline constexpr std::uint32_t kWin = 8;
inline constexpr std::uint32_t kNoRepeat = 0x4000;
inline constexpr std::uint32_t kAll = kAlt | kCtrl | kShift | kWin;
}  // namespace modbit

namespace vk {
// The modifier bit a key stands for, whether the generic code or the left or right key (Win has no
// generic code); 0 for any other key.
constexpr std::uint32_t modifier_bit(std::uint32_t code) {
  switch (code) {
    case kShift:
    case kLShift:
    case kRShift:
      return modbit::kShift;
    case kControl:
    case kLControl:
    case kRControl:
      return modbit::kCtrl;
    case kMenu:
    case kLMenu:
    case kRMenu:
      return modbit::kAlt;
    case kLWin:
    case kRWin:
      return modbit::kWin;
    default:
      return 0;
  }
}

// Shift, Ctrl, Alt or Win, on either side.
constexpr bool is_modifier(std::uint32_t code) { return modifier_bit(code) != 0; }
// The modifiers and Caps Lock: keys a binding may hold alone.
constexpr bool is_modifier_or_lock(std::uint32_t code) { return is_modifier(code) || code == kCapital; }
}  // namespace vk

// The virtual-key code of an X keysym, nullopt for keys without one. Shifted symbols map to their key
// ('!' to the 1 key), keypad keys to the numpad codes.
std::optional<std::uint32_t> vk_from_keysym(std::uint32_t keysym);

// The keysyms that stand for a virtual-key code, the usual one first; empty for codes without one. The
// generic modifier codes (Shift, Ctrl, Alt) give their left key first.
std::span<const std::uint32_t> keysyms_for_vk(std::uint32_t vk);

}  // namespace murmelo::platform
