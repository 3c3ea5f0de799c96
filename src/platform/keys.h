// Keys as the bindings store them: Windows virtual-key codes and modifier bits, with the X keysyms that
// stand for each code on a US layout, used both ways (events to codes, codes to grabs and injection).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace murmelo {

namespace vk {
inline constexpr std::uint32_t kBackspace = 0x08;
inline constexpr std::uint32_t kTab = 0x09;
inline constexpr std::uint32_t kReturn = 0x0D;
inline constexpr std::uint32_t kShift = 0x10;
inline constexpr std::uint32_t kControl = 0x11;
inline constexpr std::uint32_t kMenu = 0x12;
inline constexpr std::uint32_t kCapital = 0x14;
inline constexpr std::uint32_t kEscape = 0x1B;
inline constexpr std::uint32_t kSpace = 0x20;
inline constexpr std::uint32_t kLWin = 0x5B;
inline constexpr std::uint32_t kRWin = 0x5C;
inline constexpr std::uint32_t kLShift = 0xA0;
inline constexpr std::uint32_t kRShift = 0xA1;
inline constexpr std::uint32_t kLControl = 0xA2;
inline constexpr std::uint32_t kRControl = 0xA3;
inline constexpr std::uint32_t kLMenu = 0xA4;
inline constexpr std::uint32_t kRMenu = 0xA5;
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

// The virtual-key code of an X keysym, nullopt for keys without one. Shifted symbols map to their key
// ('!' to the 1 key), keypad keys to the numpad codes.
std::optional<std::uint32_t> vk_from_keysym(std::uint32_t keysym);

// The keysyms that stand for a virtual-key code, the usual one first; empty for codes without one. The
// generic modifier codes (Shift, Ctrl, Alt) give their left key first.
std::span<const std::uint32_t> keysyms_for_vk(std::uint32_t vk);

}  // namespace murmelo
