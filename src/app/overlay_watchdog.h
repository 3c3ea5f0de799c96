// The overlay watchdog: every 3 s it makes sure the overlay window is there and in place, and rebuilds it
// when its page has sent no heartbeat for 20 s (after a 30 s grace from every build).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "app/app_handle.h"
#include "core/cancel.h"
#include "core/clock.h"

namespace murmelo::app {

inline constexpr std::chrono::milliseconds kOverlayWatchdogPeriod{3000};
inline constexpr std::uint64_t kOverlaySilenceLimitMs = 20000;

struct OverlayVerdict {
  bool rebuild = false;
  std::uint64_t silent_for_ms = 0;
  bool never_beat = false;
};

// The judgement of one tick from the three shared values.
OverlayVerdict judge_overlay(std::uint64_t now_ms, std::uint64_t grace_until_ms,
                             std::uint64_t last_heartbeat_ms);

// One tick: ensure, then judge the shared values and rebuild when silent.
void overlay_watchdog_tick(AppHandle& app);

// Runs ticks until `stop` is set: the first at once, then every period after the previous tick's due time,
// or after its end when it finished more than 5 ms late (no catching up).
void overlay_watchdog(AppHandle& app, core::Clock& clock, const core::CancelFlag& stop);

// Sets the first grace and starts the watchdog on a thread of its own that lives as long as the process and
// keeps `app`.
void spawn_overlay_watchdog(std::shared_ptr<AppHandle> app);

}  // namespace murmelo::app
