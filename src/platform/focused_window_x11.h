// The focused window on X11: the window manager's active window when there is one, else the input focus,
// walked up to the client window that carries WM_CLASS; its title from _NET_WM_NAME (else WM_NAME) and its
// program from _NET_WM_PID (else the X-Resource extension) through /proc.
#pragma once

#include <memory>

#include "platform/focused_window.h"

namespace murmelo {

std::unique_ptr<FocusedWindowSource> make_x11_focused_window();

}  // namespace murmelo
