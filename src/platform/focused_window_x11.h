// The focused window on X11: the window manager's active window when there is one, else the input focus,
// walked up to the client window that carries WM_CLASS; its title from _NET_WM_NAME (else WM_NAME) and its
// program from _NET_WM_PID (else the X-Resource extension) through /proc.
#pragma once

#include <memory>

#include "platform/focused_window.h"
#include "platform/front_window.h"

namespace murmelo::core {
class Clock;
}

namespace murmelo::platform {

std::unique_ptr<FocusedWindowSource> make_x11_focused_window();

// Gives the focus back to the last active window of another program: the topmost foreign window of the
// window manager's stacking order, activated with a _NET_ACTIVE_WINDOW request; waits on `clock`.
std::unique_ptr<ForeignWindowFocus> make_x11_foreign_window_focus(core::Clock& clock);

// The window the user works in, seen from this program: the last window of another program that had the
// focus, followed on a thread of its own as the focus moves (never moving it). A window of this program in
// front does not change the answer; a closed one leaves none.
std::unique_ptr<FocusedWindowSource> make_x11_user_window_watcher();

}  // namespace murmelo::platform
