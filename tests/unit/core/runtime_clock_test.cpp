/*
 * Checks the fake clock's manual time, its list of sleepers and its condition-variable wait, then
 * the cancelling of sleeps and the real clock's basic readings. The threaded fake-clock tests
 * share one order: start the sleeper, wait until the clock has it on its list, then advance,
 * notify or cancel. A sleep returns true when its deadline was reached and false when it was
 * cancelled.
 */
#include "core/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/cancel.h"

namespace murmelo {
namespace {

using namespace std::chrono_literals;

TEST(FakeClock, AdvanceMovesBothTimesAndSetUtcOnlyTheWallClock) {
  core::FakeClock clock;
  const core::Clock::Instant start = clock.now();
  clock.advance(1500ms);
  EXPECT_EQ(clock.now() - start, 1500ms);
  EXPECT_EQ(clock.utc_now(), core::FakeClock::kStartUtc + 1500ms);
  // The wall clock may be set backwards, while the time used for deadlines keeps its 1500 ms.
  clock.set_utc(core::FakeClock::kStartUtc - 1h);
  EXPECT_EQ(clock.now() - start, 1500ms);
  EXPECT_EQ(clock.utc_now(), core::FakeClock::kStartUtc - 1h);
}

TEST(FakeClock, SleeperWakesExactlyWhenItsDeadlineIsCrossed) {
  core::FakeClock clock;
  const core::Clock::Instant deadline = clock.now() + 10s;
  std::atomic<bool> done{false};
  core::Clock::Instant woke_at{};
  bool reached = false;
  std::thread sleeper([&] {
    reached = clock.sleep_until(deadline);
    woke_at = clock.now();
    done = true;
  });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // The two steps add up to 9.999 s, 1 ms short of the deadline.
  clock.advance(9s);
  clock.advance(999ms);
  // A sleeper still ahead of its deadline stays on the clock's list through every advance.
  EXPECT_EQ(clock.sleepers(), 1u);
  EXPECT_FALSE(done);
  clock.advance(1ms);
  // Read before the join, so advance() itself must take the sleeper off the list. If the thread
  // did so on waking, this count would depend on timing.
  EXPECT_EQ(clock.sleepers(), 0u);
  sleeper.join();
  EXPECT_TRUE(reached);
  EXPECT_EQ(woke_at, deadline);
}

TEST(FakeClock, OneAdvanceWakesOnlyTheSleepersItPasses) {
  core::FakeClock clock;
  const core::Clock::Instant start = clock.now();
  std::thread early([&] { EXPECT_TRUE(clock.sleep_until(start + 1s)); });
  std::thread late([&] { EXPECT_TRUE(clock.sleep_for(5s)); });
  // Both threads must be asleep before time moves, because sleep_for counts from the moment it is
  // called. Started after the first advance, the late sleeper would aim at 7 s, and the clock
  // stops at 5 s.
  ASSERT_TRUE(clock.wait_for_sleepers(2));
  clock.advance(2s);
  early.join();
  EXPECT_EQ(clock.sleepers(), 1u);
  clock.advance(3s);
  late.join();
}

TEST(FakeClock, PastDeadlineReturnsAtOnce) {
  core::FakeClock clock;
  // A deadline equal to the present counts as reached, and so does a negative duration. Neither
  // puts a sleeper on the list.
  EXPECT_TRUE(clock.sleep_until(clock.now()));
  EXPECT_TRUE(clock.sleep_for(-1s));
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(FakeClock, WaitUntilReturnsWhenThePredicateIsNotifiedBeforeTheDeadline) {
  core::FakeClock clock;
  std::mutex mutex;
  std::condition_variable_any cv;
  bool flag = false;
  bool result = false;
  std::thread waiter([&] {
    std::unique_lock lock(mutex);
    result = clock.wait_until(lock, cv, clock.now() + 1h, [&] { return flag; });
  });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  {
    // The flag is changed under the mutex the waiter uses, so the change can't slip in between its
    // test of the predicate and its wait, which would lose the notification.
    std::lock_guard lock(mutex);
    flag = true;
  }
  cv.notify_all();
  waiter.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(Clock, CancelWakesASleeperOnEitherClock) {
  core::FakeClock fake;
  for (core::Clock* clock : {static_cast<core::Clock*>(&fake), &core::Clock::real()}) {
    core::CancelFlag flag;
    // Starts as true so that the false expected below must come from the sleep.
    bool reached = true;
    std::thread sleeper([&] { reached = clock->sleep_for(24h, &flag); });
    // Only the fake clock can tell when the thread is asleep. On the real one the cancel may come
    // first, and the sleep must then return false at once.
    if (clock == &fake) {
      ASSERT_TRUE(fake.wait_for_sleepers(1));
    }
    flag.cancel();
    sleeper.join();
    EXPECT_FALSE(reached);
    EXPECT_TRUE(flag.is_cancelled());
  }
}

TEST(Clock, AlreadyCancelledFlagReturnsAtOnceAndCopiesShareTheFlag) {
  core::CancelFlag flag;
  const core::CancelFlag copy = flag;
  EXPECT_FALSE(copy.is_cancelled());
  flag.cancel();
  EXPECT_TRUE(copy.is_cancelled());
  // The copy is passed although the original was cancelled; if they did not share state, this
  // would sleep for a real day.
  EXPECT_FALSE(core::Clock::real().sleep_for(24h, &copy));
  EXPECT_FALSE(core::CancelFlag().is_cancelled());
}

TEST(Clock, RealClockTimesAreCurrent) {
  core::Clock& clock = core::Clock::real();
  EXPECT_TRUE(clock.sleep_for(0s));
  const auto utc = clock.utc_now();
  // Bounds how far the clock may run ahead of the system's. The check below it sets a floor, which
  // catches a clock that lags far behind.
  EXPECT_LE(utc - std::chrono::system_clock::now(), 1s);
  EXPECT_GT(utc.time_since_epoch(), std::chrono::seconds(1700000000));
}

}  // namespace
}  // namespace murmelo
