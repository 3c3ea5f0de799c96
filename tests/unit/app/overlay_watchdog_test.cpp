/*
 * Checks the overlay watchdog at three levels: the pure verdict from three times in milliseconds,
 * one tick acting on a fake shell, and the loop paced by a fake clock. The grace end and the last
 * heartbeat are process-wide atomics, so the tests that run ticks store the values they need
 * first.
 */
#include <gtest/gtest.h>

#include <thread>

#include "app/overlay_watchdog.h"
#include "commands/overlay_heartbeat.h"
#include "fake_app_handle.h"
#include "log_capture.h"

namespace murmelo::app {
namespace {

// The grace period ends at its own millisecond, 30000, and silence counts from exactly 20000 ms. A
// heartbeat of 0 means none came, and one later than now must not wrap around to a huge unsigned
// silence.
TEST(OverlayVerdict, GraceThenTwentySecondsOfSilence) {
  struct Case {
    std::uint64_t now, grace, last;
    bool rebuild;
    std::uint64_t silent;
    bool never;
  };
  const Case cases[] = {
      {29999, 30000, 0, false, 0, false},         // in grace
      {30000, 30000, 0, true, 30000, true},       // never beat
      {50000, 30000, 30001, false, 0, false},     // 19999 ms
      {50000, 30000, 30000, true, 20000, false},  // 20000 ms
      {50000, 30000, 50001, false, 0, false},     // heartbeat written after the read
      {31000, 30000, 29000, false, 0, false},
  };
  for (const Case& c : cases) {
    const OverlayVerdict v = judge_overlay(c.now, c.grace, c.last);
    EXPECT_EQ(v.rebuild, c.rebuild) << c.now << " " << c.last;
    if (c.rebuild) {
      EXPECT_EQ(v.silent_for_ms, c.silent);
      EXPECT_EQ(v.never_beat, c.never);
    }
  }
}

TEST(OverlayWatchdog, SilentPageIsDestroyedAndRebuilt) {
  testing::LogCapture logs;
  testing::FakeAppHandle app;
  // With the grace over and no heartbeat recorded, the very first tick has to rebuild.
  commands::OVERLAY_GRACE_UNTIL().store(0);
  commands::OVERLAY_LAST_HEARTBEAT().store(0);
  overlay_watchdog_tick(app);
  EXPECT_EQ(app.calls(), (std::vector<std::string>{"ensure", "destroy", "create"}));
  EXPECT_TRUE(logs.contains("overlay webview silent — rebuilding the pill"));
  EXPECT_TRUE(logs.contains("never_beat=true"));
  EXPECT_TRUE(logs.contains("overlay rebuilt after silent webview"));

  app.create_error = "label taken";
  overlay_watchdog_tick(app);
  EXPECT_TRUE(logs.contains("overlay rebuild failed: label taken"));

  // A page that beats is left alone.
  commands::OVERLAY_LAST_HEARTBEAT().store(core::uptime_ms() + 1);
  const size_t before = app.calls().size();
  overlay_watchdog_tick(app);
  // One more call, the usual ensure, means that nothing was destroyed or created.
  EXPECT_EQ(app.calls().size(), before + 1);
  EXPECT_EQ(app.calls().back(), "ensure");
}

TEST(OverlayWatchdog, TicksEveryPeriodWithoutCatchingUp) {
  testing::FakeAppHandle app;
  // An endless grace period rules out rebuilding, so the number of ensure calls equals the number
  // of ticks.
  commands::OVERLAY_GRACE_UNTIL().store(UINT64_MAX);
  core::FakeClock clock;
  core::CancelFlag stop;
  std::thread loop([&] { overlay_watchdog(app, clock, stop); });
  const auto ensures = [&] {
    size_t n = 0;
    for (const auto& c : app.calls()) n += c == "ensure" ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(ensures(), 1u);  // the first tick is at once
  clock.advance(std::chrono::milliseconds(2999));
  EXPECT_EQ(ensures(), 1u);
  clock.advance(std::chrono::milliseconds(1));
  // Wait until the loop sleeps again; before that the new tick might not be recorded yet.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(ensures(), 2u);
  // Ten periods late: one tick, not ten.
  clock.advance(std::chrono::seconds(30));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(ensures(), 3u);
  // Nobody advances the clock any more, so join returns only if cancelling also ends the sleep.
  stop.cancel();
  loop.join();
}

}  // namespace
}  // namespace murmelo::app
