/*
 * Checks that X11 keysyms and virtual key codes translate into each other in both directions. A
 * table of keysyms is looked up first, then a few codes are turned back into their keysyms, and a
 * last loop sends the codes 1 to 255 through both lookups in turn.
 */
#include "platform/keys.h"

#include <X11/keysym.h>
#include <gtest/gtest.h>

namespace murmelo {
namespace vk = platform::vk;
namespace {

TEST(KeyTable, KeysymsAndCodesBothWays) {
  struct Case {
    std::uint32_t keysym;
    std::uint32_t code;
  };
  const Case cases[] = {
      {XK_Super_L, vk::kLWin},
      {XK_Super_R, vk::kRWin},
      {XK_Alt_R, vk::kRMenu},
      {XK_ISO_Level3_Shift, vk::kRMenu},
      {XK_Caps_Lock, vk::kCapital},
      {XK_Control_L, vk::kLControl},
      {XK_Shift_R, vk::kRShift},
      {XK_Escape, vk::kEscape},
      {XK_r, 0x52},
      {XK_R, 0x52},
      {XK_exclam, 0x31},
      {XK_F24, 0x87},
      {XK_KP_5, 0x65},
      {XK_grave, 0xC0},
      {XK_bar, 0xDC},
      {XK_quotedbl, 0xDE},
      {XK_Scroll_Lock, 0x91},
      {XK_Return, vk::kReturn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keysym);
    EXPECT_EQ(platform::vk_from_keysym(c.keysym), c.code);
  }
  EXPECT_EQ(platform::vk_from_keysym(XK_Hyper_L), std::nullopt);
  // The usual keysym comes first; the generic modifier codes stand for their left key.
  EXPECT_EQ(platform::keysyms_for_vk(0x52).front(), static_cast<std::uint32_t>(XK_r));
  EXPECT_EQ(platform::keysyms_for_vk(vk::kControl).front(), static_cast<std::uint32_t>(XK_Control_L));
  EXPECT_EQ(platform::keysyms_for_vk(vk::kRMenu).front(), static_cast<std::uint32_t>(XK_Alt_R));
  EXPECT_TRUE(platform::keysyms_for_vk(0xFF).empty());
  // Round trip: the first keysym of a code has to lead back to that code. The three generic
  // modifiers are left out because they cannot do so: kControl gives XK_Control_L, which maps to
  // kLControl.
  for (std::uint32_t code = 1; code < 256; ++code) {
    auto syms = platform::keysyms_for_vk(code);
    if (syms.empty() || code == vk::kShift || code == vk::kControl || code == vk::kMenu) continue;
    EXPECT_EQ(platform::vk_from_keysym(syms.front()), code) << code;
  }
}

}  // namespace
}  // namespace murmelo
