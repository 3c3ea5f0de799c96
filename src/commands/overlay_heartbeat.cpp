/*
 * Function-local statics start both values at zero on first use, whatever the static
 * initialisation order.
 */
#include "commands/overlay_heartbeat.h"

namespace murmelo::commands {

std::atomic<std::uint64_t>& OVERLAY_LAST_HEARTBEAT() {
  static std::atomic<std::uint64_t> value{0};
  return value;
}

std::atomic<std::uint64_t>& OVERLAY_GRACE_UNTIL() {
  static std::atomic<std::uint64_t> value{0};
  return value;
}

}  // namespace murmelo::commands
