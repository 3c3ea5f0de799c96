// The overlay's proof of life: the two values the heartbeat command, the overlay window's builder and the
// overlay watchdog share, both in uptime_ms. Plain 64-bit atomics, no lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/clock.h"

namespace murmelo::commands {

// uptime_ms of the overlay page's latest heartbeat; 0 means none since the overlay window was last built.
std::atomic<std::uint64_t>& OVERLAY_LAST_HEARTBEAT();
// uptime_ms before which the watchdog does not judge the overlay page.
std::atomic<std::uint64_t>& OVERLAY_GRACE_UNTIL();

inline constexpr std::uint64_t kOverlayGraceMs = 30000;

}  // namespace murmelo::commands
