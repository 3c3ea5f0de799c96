// Where the overlay pill belongs: bottom-centre of its monitor's full area, 80 physical pixels above the
// bottom edge, and when a window counts as already there.
#pragma once

#include <optional>
#include <vector>

namespace murmelo::shell {

struct PixelRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

struct PixelPoint {
  int x = 0;
  int y = 0;
  bool operator==(const PixelPoint&) const = default;
};

// The pointer as the overlay's page is told it: where it is, and whether the page may stop asking until
// it is woken (far: until the pointer comes within reach; resting: until it moves).
struct OverlayPointer {
  PixelPoint at;
  bool within_reach = true;
  bool resting = false;
};

inline constexpr int kOverlayBottomMargin = 80;
inline constexpr int kOverlayPlacementTolerance = 2;

// All in physical pixels. A monitor narrower than the window puts the window at the monitor's left edge.
PixelPoint overlay_target(const PixelRect& monitor, int window_width, int window_height);

// True when the window must move: its position is unknown, or more than the tolerance away on either axis.
bool overlay_needs_move(const std::optional<PixelPoint>& current, const PixelPoint& target);

// The box with ends rounded to `radius` (clamped to half its shorter side) as rectangles: one per pixel row
// where the ends curve, one for the straight middle. Used to cut a window to the pill's outline.
std::vector<PixelRect> rounded_box_rows(const PixelRect& box, int radius);

}  // namespace murmelo::shell
