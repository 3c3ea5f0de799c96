#include <gtest/gtest.h>

#include "shell/overlay_geometry.h"

namespace murmelo::shell {
namespace {

TEST(OverlayGeometry, BottomCentreOfTheMonitorInPhysicalPixels) {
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

}  // namespace
}  // namespace murmelo::shell
