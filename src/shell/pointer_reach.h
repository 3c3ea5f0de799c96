// Lets the overlay's page sleep while the pointer is far from the overlay. The page asks for the cursor
// position on a timer to notice the pointer coming over the pill; that costs a round trip through the web
// process every poll, all day. When an answer finds the pointer far from the overlay window, the page stops
// asking, and this watch wakes it (one event) once the pointer has come within reach again. While the
// pointer rests nothing runs at all: the pointer's place is read only after it has moved.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>

#include "platform/pointer_watch.h"

namespace murmelo::shell {

// How far around the overlay window the pointer counts as within reach, in the window's own (unscaled)
// pixels: the page polls quickly within 300 of the pill (plus 4 of slack), and the pill lies inside the
// window, so this zone holds every place the page would call near.
inline constexpr int kPointerReach = 310;

// The zone within reach of `window` in X pixels (its frame grown by kPointerReach), or nothing while it is
// not on screen.
std::optional<GdkRectangle> pointer_reach_zone(GtkWindow* window);

class PointerReach {
 public:
  // `zone`: the zone within reach now (main thread). `woken`: main thread, once for each far answer, when
  // the pointer has come within reach again.
  PointerReach(std::function<std::optional<GdkRectangle>()> zone, std::function<void()> woken);
  ~PointerReach();
  PointerReach(const PointerReach&) = delete;
  PointerReach& operator=(const PointerReach&) = delete;

  // Main thread. Whether (x, y), in X pixels, is within reach. When it is not, the watch waits for the
  // pointer to come within reach and then calls `woken`. Where the pointer's motion cannot be watched the
  // answer is always "within reach", so the page keeps polling.
  bool within_reach(int x, int y);

 private:
  static int on_motion(int fd, GIOCondition condition, void* self);
  bool inside_zone(int x, int y) const;
  void stop_watching();

  std::function<std::optional<GdkRectangle>()> zone_;
  std::function<void()> woken_;
  std::unique_ptr<platform::PointerWatch> watch_;
  bool unavailable_ = false;
  unsigned source_ = 0;
};

}  // namespace murmelo::shell
