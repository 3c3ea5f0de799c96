// The window the user works in when they click a button of our main window: the last active top-level
// window that is not ours. Commands that act on the window in front hand the focus back to it first.
#pragma once

#include "core/error.h"

namespace murmelo::platform {

class ForeignWindowFocus {
 public:
  virtual ~ForeignWindowFocus() = default;
  // Activates the last active window that is not ours and waits (on the Clock, 500 ms at most) until it has
  // the focus. An error when no such window is known or it did not take the focus.
  virtual core::Status refocus() = 0;
};

}  // namespace murmelo::platform
