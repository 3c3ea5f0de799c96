// Tells when the mouse pointer moves, without polling: the pointer's position is read only after the
// pointer has moved, so a program waiting for the pointer to come near costs nothing while it rests.
#pragma once

#include <memory>
#include <optional>

#include "core/error.h"

namespace murmelo::platform {

struct PointerPosition {
  int x = 0;  // on the virtual screen, in the display's own pixels
  int y = 0;
  bool operator==(const PointerPosition&) const = default;
};

class PointerWatch {
 public:
  virtual ~PointerWatch() = default;

  // A descriptor that becomes readable when motion has arrived; the caller waits on it with its own loop.
  virtual int fd() const = 0;
  // Starts (true) or stops (false) listening to motion; while stopped nothing arrives.
  virtual core::Status listen(bool on) = 0;
  // Takes everything that arrived; the pointer's position now when the pointer moved, else nothing. An
  // error means the display is gone.
  virtual core::Result<std::optional<PointerPosition>> take_motion() = 0;
  // The pointer's position now (one round trip), or nothing while it is on another screen. Asked after
  // listen(true) it cannot miss a move: any motion after this answer arrives on fd().
  virtual core::Result<std::optional<PointerPosition>> position() = 0;
};

// A watch on the X display named by DISPLAY (its own connection, listening to raw motion of every pointer).
core::Result<std::unique_ptr<PointerWatch>> make_x11_pointer_watch();

}  // namespace murmelo::platform
