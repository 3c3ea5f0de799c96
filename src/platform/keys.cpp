/*
 * Translates between X keysyms and virtual-key codes in both directions from a single list of
 * rows. The first lookup in either direction turns the rows into two hash maps, and later lookups
 * only read them. A code leads to a list of keysyms, while a keysym leads back to one code, so
 * several keysyms can share a code. Nothing here asks the X server: the pairs follow a US layout
 * whatever layout is active.
 */
#include "platform/keys.h"

#include <X11/keysym.h>

#include <array>
#include <unordered_map>
#include <vector>

namespace murmelo::platform {
namespace {

struct Row {
  std::uint32_t vk;
  std::vector<std::uint32_t> keysyms;  // the usual one first
};

// The order inside a row reaches the callers of keysyms_for_vk, so the plain keysym has to stay
// ahead of the shifted one.
std::vector<Row> build_rows() {
  std::vector<Row> rows = {
      {vk::kBackspace, {XK_BackSpace}},
      {vk::kTab, {XK_Tab, XK_ISO_Left_Tab}},
      {vk::kReturn, {XK_Return, XK_KP_Enter}},
      {vk::kShift, {XK_Shift_L, XK_Shift_R}},
      {vk::kControl, {XK_Control_L, XK_Control_R}},
      {vk::kMenu, {XK_Alt_L, XK_Alt_R}},
      {vk::kPause, {XK_Pause}},
      {vk::kCapital, {XK_Caps_Lock}},
      {vk::kEscape, {XK_Escape}},
      {vk::kSpace, {XK_space}},
      {vk::kPageUp, {XK_Prior, XK_KP_Prior}},
      {vk::kPageDown, {XK_Next, XK_KP_Next}},
      {vk::kEnd, {XK_End, XK_KP_End}},
      {vk::kHome, {XK_Home, XK_KP_Home}},
      {vk::kLeft, {XK_Left, XK_KP_Left}},
      {vk::kUp, {XK_Up, XK_KP_Up}},
      {vk::kRight, {XK_Right, XK_KP_Right}},
      {vk::kDown, {XK_Down, XK_KP_Down}},
      {vk::kPrintScreen, {XK_Print}},
      {vk::kInsert, {XK_Insert, XK_KP_Insert}},
      {vk::kDelete, {XK_Delete, XK_KP_Delete}},
      {vk::kLWin, {XK_Super_L}},
      {vk::kRWin, {XK_Super_R}},
      {vk::kApps, {XK_Menu}},
      {vk::kNumpadMultiply, {XK_KP_Multiply}},
      {vk::kNumpadAdd, {XK_KP_Add}},
      {vk::kNumpadSubtract, {XK_KP_Subtract}},
      {vk::kNumpadDecimal, {XK_KP_Decimal}},
      {vk::kNumpadDivide, {XK_KP_Divide}},
      {vk::kNumLock, {XK_Num_Lock}},
      {vk::kScrollLock, {XK_Scroll_Lock}},
      {vk::kLShift, {XK_Shift_L}},
      {vk::kRShift, {XK_Shift_R}},
      {vk::kLControl, {XK_Control_L}},
      {vk::kRControl, {XK_Control_R}},
      {vk::kLMenu, {XK_Alt_L, XK_Meta_L}},
      // Right Alt is AltGr on many layouts.
      {vk::kRMenu, {XK_Alt_R, XK_ISO_Level3_Shift, XK_Meta_R}},
      // The OEM keys of a US layout: the plain character, then the shifted one.
      {vk::kSemicolon, {XK_semicolon, XK_colon}},
      {vk::kEquals, {XK_equal, XK_plus}},
      {vk::kComma, {XK_comma, XK_less}},
      {vk::kMinus, {XK_minus, XK_underscore}},
      {vk::kPeriod, {XK_period, XK_greater}},
      {vk::kSlash, {XK_slash, XK_question}},
      {vk::kBacktick, {XK_grave, XK_asciitilde}},
      {vk::kLeftBracket, {XK_bracketleft, XK_braceleft}},
      {vk::kBackslash, {XK_backslash, XK_bar}},
      {vk::kRightBracket, {XK_bracketright, XK_braceright}},
      {vk::kQuote, {XK_apostrophe, XK_quotedbl}},
  };
  // Indexed by the digit, so the list starts with the character above 0: d = 1 picks XK_exclam and
  // gives code 0x31 the keysyms for '1' and '!'.
  const std::array<std::uint32_t, 10> shifted_digits = {
      XK_parenright, XK_exclam,      XK_at,        XK_numbersign, XK_dollar,
      XK_percent,    XK_asciicircum, XK_ampersand, XK_asterisk,   XK_parenleft};
  for (std::uint32_t d = 0; d < 10; ++d) rows.push_back({vk::k0 + d, {XK_0 + d, shifted_digits[d]}});
  // Codes and keysyms both run without gaps here, so one offset serves both: l = 2 pairs 0x43 with
  // XK_c and XK_C.
  for (std::uint32_t l = 0; l < 26; ++l) rows.push_back({vk::kA + l, {XK_a + l, XK_A + l}});
  for (std::uint32_t n = 0; n < 10; ++n) rows.push_back({vk::kNumpad0 + n, {XK_KP_0 + n}});
  for (std::uint32_t f = 0; f < 24; ++f) rows.push_back({vk::kF1 + f, {XK_F1 + f}});
  return rows;
}

struct Tables {
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> by_vk;
  std::unordered_map<std::uint32_t, std::uint32_t> by_keysym;
};

const Tables& tables() {
  // C++ runs this initialiser once even if several threads make the first call together.
  static const Tables t = [] {
    Tables out;
    for (auto& row : build_rows()) {
      for (auto keysym : row.keysyms) {
        // The generic modifier codes never win a keysym from their sided codes: events name a side.
        bool generic = row.vk == vk::kShift || row.vk == vk::kControl || row.vk == vk::kMenu;
        // emplace keeps an existing entry, so the earliest row would win a shared keysym.
        // XK_Shift_L stands under 0x10 and 0xA0; skipping 0x10 makes it map to 0xA0.
        if (!generic) out.by_keysym.emplace(keysym, row.vk);
      }
      // Empties the row's list, so this has to follow the loop that reads it.
      out.by_vk.emplace(row.vk, std::move(row.keysyms));
    }
    return out;
  }();
  return t;
}

}  // namespace

std::optional<std::uint32_t> vk_from_keysym(std::uint32_t keysym) {
  const auto& map = tables().by_keysym;
  auto it = map.find(keysym);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

// The span points into the static table, not at a copy.
std::span<const std::uint32_t> keysyms_for_vk(std::uint32_t code) {
  const auto& map = tables().by_vk;
  auto it = map.find(code);
  if (it == map.end()) return {};
  return it->second;
}

}  // namespace murmelo::platform
