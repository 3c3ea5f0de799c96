// The hook thread's watchdog, ticked every 500 ms while something can go stale: repairs key state the hook
// missed (a modifier flag or an engaged binding whose key is no longer down, seen stale on two ticks in a
// row), re-installs a key source that was lost on a back-off of 10 s doubling to 600 s, and resets the key
// state after a session change or a resume.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "core/error.h"
#include "hotkeys/hook_processor.h"
#include "platform/key_source.h"

namespace murmelo::hotkeys {

// 10 s × 2^min(streak, 6), at most 600 s.
std::uint32_t reinstall_backoff_ms(std::uint32_t streak);

class HookWatchdog {
 public:
  // `reinstall` removes and installs the key source again; it runs on the hook thread.
  HookWatchdog(HookStateCell& cell, HookClocks& clocks, platform::KeyStateQuery& keys,
               std::function<core::Status()> reinstall)
      : cell_(cell), clocks_(clocks), keys_(keys), reinstall_(std::move(reinstall)) {}

  // One tick at `now_ms` (32-bit milliseconds of the hook thread's clock).
  void tick(std::uint32_t now_ms);

  // Whether a tick could do anything now: a modifier flag or a binding is held (and may go stale), stale
  // state waits for its second look, or the key source is to be re-installed. Otherwise the hook thread
  // sleeps until a key or a notice comes instead of ticking.
  bool needs_ticks() const;

  // The key source was lost; it is re-installed on the back-off from `now_ms` on.
  void hook_lost(std::uint32_t now_ms);
  bool hook_installed() const { return installed_; }

  // Clears the modifier flags and the Esc mark and releases every engaged push-to-talk binding.
  void reset_key_state(std::string_view why);

 private:
  void repair_key_state();
  bool binding_stale(const HookState& state, const HookBinding& binding);
  static void bump(std::uint32_t& streak);
  void attempt_reinstall(std::uint32_t now_ms);

  HookStateCell& cell_;
  HookClocks& clocks_;
  platform::KeyStateQuery& keys_;
  std::function<core::Status()> reinstall_;
  bool stale_pending_ = false;
  bool installed_ = true;
  bool failure_logged_ = false;
  std::uint32_t last_attempt_ms_ = 0;
};

}  // namespace murmelo::hotkeys
