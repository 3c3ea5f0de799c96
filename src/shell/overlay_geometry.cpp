/*
 * Computes where the overlay window goes and how it is cut, as plain integer arithmetic with no
 * window system calls. The target and the move test belong together: the tolerance lets a window
 * that landed a pixel or two off stay put.
 */
#include "shell/overlay_geometry.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace murmelo::shell {

PixelPoint overlay_target(const PixelRect& monitor, int window_width, int window_height) {
  PixelPoint p;
  // A 400 by 60 window on a 1920 by 1080 monitor at the origin goes to (760, 940).
  p.x = monitor.width >= window_width ? monitor.x + (monitor.width - window_width) / 2 : monitor.x;
  p.y = monitor.y + monitor.height - window_height - kOverlayBottomMargin;
  return p;
}

bool overlay_needs_move(const std::optional<PixelPoint>& current, const PixelPoint& target) {
  if (!current) return true;
  return std::abs(current->x - target.x) > kOverlayPlacementTolerance ||
         std::abs(current->y - target.y) > kOverlayPlacementTolerance;
}

std::vector<PixelRect> rounded_box_rows(const PixelRect& box, int radius) {
  std::vector<PixelRect> rows;
  if (box.width <= 0 || box.height <= 0) return rows;
  // The clamp keeps the top and bottom curves from overlapping, and a negative radius gives square
  // corners.
  const int r = std::clamp(radius, 0, std::min(box.width, box.height) / 2);
  for (int row = 0; row < box.height; ++row) {
    // Distance of the row's middle from the centre line of the nearer corner circles, 0 between them.
    double dy = 0;
    if (row < r) dy = r - (row + 0.5);
    if (row >= box.height - r) dy = row + 0.5 - (box.height - r);
    // Measured at the row's middle: with radius 4 the top row has dy 3.5, so 4 - sqrt(16 - 12.25)
    // = 2.06 insets it by 2 pixels on each side.
    const int inset =
        dy > 0 ? static_cast<int>(std::floor(r - std::sqrt(std::max(0.0, double(r) * r - dy * dy)))) : 0;
    const PixelRect line{box.x + inset, box.y + row, box.width - 2 * inset, 1};
    PixelRect* last = rows.empty() ? nullptr : &rows.back();
    // Equal neighbouring rows grow one rectangle, curved ones included: a box 8 high with radius 4
    // gives three, of heights 1, 6 and 1.
    if (last != nullptr && last->x == line.x && last->width == line.width &&
        last->y + last->height == line.y) {
      ++last->height;
    } else {
      rows.push_back(line);
    }
  }
  return rows;
}

}  // namespace murmelo::shell
