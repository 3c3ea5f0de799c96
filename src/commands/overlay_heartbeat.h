// The overlay's proof of life: the process-wide uptime clock and the two values the heartbeat command,
// the overlay window's builder and the overlay watchdog share. Plain 64-bit atomics, no lock.
#pragma once

#include <atomic>
#include <cstdint>

namespace murmelo {

// Whole milliseconds since the process start instant (fixed at the first use of any of these).
std::uint64_t uptime_ms();

// uptime_ms of the overlay page's latest heartbeat; 0 means none since the overlay window was last built.
std::atomic<std::uint64_t>& OVERLAY_LAST_HEARTBEAT();
// uptime_ms before which the watchdog does not judge the overlay page.
std::atomic<std::uint64_t>& OVERLAY_GRACE_UNTIL();

inline constexpr std::uint64_t kOverlayGraceMs = 30000;

}  // namespace murmelo
