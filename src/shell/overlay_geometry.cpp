#include "shell/overlay_geometry.h"

#include <cstdlib>

namespace murmelo::shell {

PixelPoint overlay_target(const PixelRect& monitor, int window_width, int window_height) {
  PixelPoint p;
  p.x = monitor.width >= window_width ? monitor.x + (monitor.width - window_width) / 2 : monitor.x;
  p.y = monitor.y + monitor.height - window_height - kOverlayBottomMargin;
  return p;
}

bool overlay_needs_move(const std::optional<PixelPoint>& current, const PixelPoint& target) {
  if (!current) return true;
  return std::abs(current->x - target.x) > kOverlayPlacementTolerance ||
         std::abs(current->y - target.y) > kOverlayPlacementTolerance;
}

}  // namespace murmelo::shell
