#include "commands/overlay_heartbeat.h"

#include <chrono>

#include "core/clock.h"

namespace murmelo {

std::uint64_t uptime_ms() {
  static const Clock::Instant start = Clock::real().now();
  const auto elapsed = Clock::real().now() - start;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

std::atomic<std::uint64_t>& OVERLAY_LAST_HEARTBEAT() {
  static std::atomic<std::uint64_t> value{0};
  return value;
}

std::atomic<std::uint64_t>& OVERLAY_GRACE_UNTIL() {
  static std::atomic<std::uint64_t> value{0};
  return value;
}

}  // namespace murmelo
