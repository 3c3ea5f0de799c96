// The system-wide key stream the hotkey hook listens to, and the grabs that keep bound keys from the
// focused window. The hook thread owns one source and is the only thread that calls it, except `wake`.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "core/clock.h"
#include "core/error.h"

namespace murmelo::platform {

// One key going down or up anywhere on the desktop.
struct KeyEvent {
  std::uint32_t vk = 0;       // virtual-key code
  bool down = false;          // false: released
  bool injected = false;      // synthesised by a program (ours or another), not typed
  std::uint32_t time_ms = 0;  // the system's event time, milliseconds (wraps)
};

// A key combination taken from the focused window: `vk` with exactly `modifiers` (binding bits), or with
// any modifiers at all.
struct KeyGrab {
  std::uint32_t vk = 0;
  std::uint32_t modifiers = 0;
  bool any_modifiers = false;
  bool operator==(const KeyGrab&) const = default;
};

// The grabs this process's key source holds, so that the grab probe does not take the application's own
// bindings for another program's. Written by the key source's thread, read by the probe's callers.
class HeldKeyGrabs {
 public:
  void set(std::vector<KeyGrab> grabs);
  // Whether a held grab is `vk` with the same modifier bits, or `vk` with any modifiers.
  bool covers(std::uint32_t vk, std::uint32_t modifiers) const;

 private:
  mutable std::mutex mutex_;
  std::vector<KeyGrab> grabs_;
};

// "Is this key down right now", answered from the physical keyboards' state.
class KeyStateQuery {
 public:
  virtual ~KeyStateQuery() = default;
  virtual bool is_key_down(std::uint32_t vk) = 0;
};

class KeySource : public KeyStateQuery {
 public:
  // Starts listening. Fails when the desktop cannot be reached or refuses the key stream.
  virtual core::Status open() = 0;
  // Stops listening and releases every grab; safe to call when not open.
  virtual void close() = 0;
  virtual bool is_open() const = 0;

  // Blocks until key events arrive, `deadline` passes on `clock`, or `wake` is called, and returns what
  // arrived (possibly nothing). An error means the source was lost; it is closed afterwards.
  virtual core::Result<std::vector<KeyEvent>> wait(core::Clock::Instant deadline, core::Clock& clock) = 0;
  // Ends a `wait` early; callable from any thread.
  virtual void wake() = 0;

  // Replaces the grab set. A combination another program holds is skipped; the error names the first.
  virtual core::Status set_grabs(const std::vector<KeyGrab>& grabs) = 0;
};

}  // namespace murmelo::platform
