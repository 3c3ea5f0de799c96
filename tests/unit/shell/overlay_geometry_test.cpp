/*
 * Pins the overlay's geometry with plain numbers: where it sits on a monitor, when it is worth
 * moving, and how a rounded box is cut into rows.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "shell/overlay_geometry.h"

namespace murmelo::shell {
namespace {

TEST(OverlayGeometry, BottomCentreOfTheMonitorInPhysicalPixels) {
  // Centred across: (1920 - 380) / 2 = 770. Down: 1080 - 72 - 80 = 928. On the 300-pixel monitor
  // the centre would be -40, which is held at the left edge.
  EXPECT_EQ(overlay_target({0, 0, 1920, 1080}, 380, 72), (PixelPoint{770, 928}));
  EXPECT_EQ(overlay_target({1920, 0, 2560, 1440}, 570, 108), (PixelPoint{2915, 1252}));
  EXPECT_EQ(overlay_target({0, 0, 300, 600}, 380, 72), (PixelPoint{0, 448}));
  EXPECT_EQ(overlay_target({0, 0, 1921, 1080}, 380, 72).x, 770);
}

TEST(OverlayGeometry, MovesOnlyWhenMoreThanTwoPixelsOff) {
  const PixelPoint target{770, 928};
  EXPECT_FALSE(overlay_needs_move(PixelPoint{770, 928}, target));
  EXPECT_FALSE(overlay_needs_move(PixelPoint{771, 927}, target));
  EXPECT_FALSE(overlay_needs_move(PixelPoint{772, 930}, target));
  EXPECT_TRUE(overlay_needs_move(PixelPoint{773, 928}, target));
  EXPECT_TRUE(overlay_needs_move(PixelPoint{770, 925}, target));
  EXPECT_TRUE(overlay_needs_move(std::nullopt, target));
}

TEST(OverlayGeometry, PillOutlineRowsStayInsideTheBoxAndCoverItsMiddle) {
  const PixelRect box{10, 20, 100, 36};
  const std::vector<PixelRect> rows = rounded_box_rows(box, 18);
  // Height covered so far; each row must start exactly there, which rules out gaps and overlaps.
  int covered = 0;
  for (const PixelRect& r : rows) {
    EXPECT_GE(r.x, box.x);
    EXPECT_LE(r.x + r.width, box.x + box.width);
    EXPECT_EQ(r.y, box.y + covered) << "rows run top to bottom without gaps";
    covered += r.height;
  }
  EXPECT_EQ(covered, box.height);
  // The ends curve (the first row is narrower than the middle); the middle row spans the whole box.
  EXPECT_GT(rows.front().x, box.x);
  // The middle of the box is y = 20 + 36 / 2 = 38; this finds the first row reaching past it.
  const auto middle =
      std::find_if(rows.begin(), rows.end(), [&](const PixelRect& r) { return r.y + r.height > 38; });
  ASSERT_NE(middle, rows.end());
  EXPECT_EQ(middle->x, box.x);
  EXPECT_EQ(middle->width, box.width);
  // No radius: one rectangle; an empty box: none.
  EXPECT_EQ(rounded_box_rows(box, 0).size(), 1u);
  EXPECT_TRUE(rounded_box_rows({0, 0, 0, 36}, 18).empty());
}

}  // namespace
}  // namespace murmelo::shell
