// Lets the overlay's page sleep while the pointer is far from the overlay or rests. The page asks for the
// cursor position on a timer to notice the pointer coming over the pill; each ask is a round trip through
// the web process, and the answer one through the X server. When an answer finds the pointer far from the
// overlay window, or where the previous answer found it, the page stops asking, and this watch wakes it
// (one event) once the pointer has come within reach or moved. While the pointer rests nothing runs at
// all: its place is read only after it has moved.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>

#include "core/error.h"
#include "platform/pointer_watch.h"

namespace murmelo::shell {

// How far around the overlay window the pointer counts as within reach, in the window's own (unscaled)
// pixels: the page polls quickly within 300 of the pill (plus 4 of slack), and the pill lies inside the
// window, so this zone holds every place the page would call near.
inline constexpr int kPointerReach = 310;

// The zone within reach of `window` in X pixels (its frame grown by kPointerReach), or nothing while it is
// not on screen.
std::optional<GdkRectangle> pointer_reach_zone(GtkWindow* window);

struct PointerAnswer {
  int x = 0;  // X pixels; a later reading than the one asked about when the pointer moved meanwhile
  int y = 0;
  // False: the pointer is far, and the page is woken once it comes within reach.
  bool within_reach = true;
  // True: the pointer is where the previous answer found it, and the page is woken once it moves.
  bool resting = false;
};

class PointerReach {
 public:
  using WatchMaker = std::function<core::Result<std::unique_ptr<platform::PointerWatch>>()>;

  // `zone`: the zone within reach now (main thread). `woken`: main thread, once for each answer that let
  // the page sleep, when the pointer has come within reach or moved. `make_watch`: opens the motion watch,
  // on the first answer that needs it.
  PointerReach(std::function<std::optional<GdkRectangle>()> zone, std::function<void()> woken,
               WatchMaker make_watch = platform::make_x11_pointer_watch);
  ~PointerReach();
  PointerReach(const PointerReach&) = delete;
  PointerReach& operator=(const PointerReach&) = delete;

  // Main thread. The answer for the pointer found at (x, y), in X pixels. Where the pointer's motion
  // cannot be watched the answer is always "within reach" and never "resting", so the page keeps polling.
  PointerAnswer answer(int x, int y);

 private:
  enum class Wait { kNone, kWithinReach, kMove };

  static int on_motion(int fd, GIOCondition condition, void* self);
  bool inside_zone(int x, int y) const;
  // Whether the pointer, moved to `at`, leaves the page asleep.
  bool still_waiting(const platform::PointerPosition& at) const;
  // Listens for motion and waits for `wait`; false (and polling from then on) where it cannot.
  bool start_waiting(Wait wait);
  void stop_watching();
  void give_up(const core::Error& why);

  std::function<std::optional<GdkRectangle>()> zone_;
  std::function<void()> woken_;
  WatchMaker make_watch_;
  std::unique_ptr<platform::PointerWatch> watch_;
  std::optional<platform::PointerPosition> last_;  // the place the previous answer gave
  Wait wait_ = Wait::kNone;
  bool unavailable_ = false;
  unsigned source_ = 0;
};

}  // namespace murmelo::shell
