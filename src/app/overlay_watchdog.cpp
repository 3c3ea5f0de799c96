/*
 * Keeps the overlay window present from a thread of its own. Each tick ensures the window, reads
 * the end of the grace and the last heartbeat from shared atomics, has a pure function judge them,
 * and replaces the window if the verdict asks for it. The loop takes time from the clock it is
 * given, and its stop flag ends it.
 */
#include "app/overlay_watchdog.h"

#include "commands/overlay_heartbeat.h"
#include "core/log.h"
#include "core/thread.h"

namespace murmelo::app {
namespace {

constexpr char kOverlayTarget[] = "murmelo_lib::services::overlay";
constexpr auto kLateTolerance = std::chrono::milliseconds(5);

}  // namespace

OverlayVerdict judge_overlay(std::uint64_t now_ms, std::uint64_t grace_until_ms,
                             std::uint64_t last_heartbeat_ms) {
  OverlayVerdict v;
  if (now_ms < grace_until_ms) return v;
  // A heartbeat stamped later than now_ms counts as no silence; the unsigned subtraction would
  // otherwise wrap to a huge value and force a rebuild.
  const std::uint64_t silence = last_heartbeat_ms > now_ms ? 0 : now_ms - last_heartbeat_ms;
  // Zero means no heartbeat yet, which asks for a rebuild once the grace is over. After a beat at
  // 50000, a check at 69999 passes and one at 70000 rebuilds.
  if (last_heartbeat_ms != 0 && silence < kOverlaySilenceLimitMs) return v;
  v.rebuild = true;
  v.never_beat = last_heartbeat_ms == 0;
  v.silent_for_ms = silence;
  return v;
}

void overlay_watchdog_tick(AppHandle& app) {
  app.ensure_overlay_window();
  const OverlayVerdict v =
      judge_overlay(core::uptime_ms(), commands::OVERLAY_GRACE_UNTIL().load(std::memory_order_relaxed),
                    commands::OVERLAY_LAST_HEARTBEAT().load(std::memory_order_relaxed));
  if (!v.rebuild) return;
  if (app.overlay_window_exists()) {
    core::log::warn(kOverlayTarget, "overlay webview silent — rebuilding the pill",
                    {{"silent_for_ms", v.silent_for_ms}, {"never_beat", v.never_beat}});
    app.destroy_overlay_window();
  }
  if (core::Status built = app.create_overlay_window(); built) {
    core::log::info(kOverlayTarget, "overlay rebuilt after silent webview");
  } else {
    core::log::error(kOverlayTarget, "overlay rebuild failed: " + built.error().to_string());
  }
}

void overlay_watchdog(AppHandle& app, core::Clock& clock, const core::CancelFlag& stop) {
  core::Clock::Instant due = clock.now();
  while (clock.sleep_until(due, &stop)) {
    overlay_watchdog_tick(app);
    const core::Clock::Instant done = clock.now();
    // For a tick due at 3000, ending at 3004 puts the next at 6000, while ending at 3500 puts it
    // at 6500.
    due = done - due > kLateTolerance ? done + kOverlayWatchdogPeriod : due + kOverlayWatchdogPeriod;
  }
}

void spawn_overlay_watchdog(std::shared_ptr<AppHandle> app) {
  // Stored before the thread starts, because the first tick runs at once and would otherwise judge
  // a page that has had no time to beat.
  commands::OVERLAY_GRACE_UNTIL().store(core::uptime_ms() + commands::kOverlayGraceMs,
                                        std::memory_order_relaxed);
  // Static, because the thread still refers to it after this function has returned.
  static core::CancelFlag never;
  auto thread = core::NamedThread::start("overlay-watchdog",
                                         [app] { overlay_watchdog(*app, core::Clock::real(), never); });
  if (!thread) {
    core::log::error(kOverlayTarget, "overlay watchdog could not start: " + thread.error().to_string());
    return;
  }
  core::keep_for_process(std::move(thread).value());
}

}  // namespace murmelo::app
