// What the start-up and its background tasks need from the desktop shell above them. The shell
// implements it; every call may come from any thread and is carried out on the main thread.
#pragma once

#include "commands/command_host.h"
#include "core/error.h"

namespace murmelo::app {

class AppHandle : public commands::CommandHost {
 public:
  // Finds the overlay window (rebuilding it when missing), restores and shows it without focus, keeps it
  // on top and places it bottom-centre. Returns once that is done; never fails.
  virtual void ensure_overlay_window() = 0;
  virtual bool overlay_window_exists() = 0;
  // Destroys the overlay window at once (no close request); nothing when there is none.
  virtual void destroy_overlay_window() = 0;
  // Resets the heartbeat bookkeeping, then builds a new overlay window (hidden).
  virtual core::Status create_overlay_window() = 0;
};

}  // namespace murmelo::app
