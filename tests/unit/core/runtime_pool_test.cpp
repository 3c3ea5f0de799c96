/*
 * Runs tasks on a fixed-size pool and on a growing pool for blocking work, and checks results,
 * panics, cancelling, idle threads and the shared default pools. Spawning gives a handle through
 * which the test waits for a value or an error. Latches and a rendezvous with a time limit hold
 * tasks at known points, so that a test can look at a pool while its work is in progress.
 * Keep-alive and wait limits are driven by a fake clock where time matters.
 */
#include "core/pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <fmt/format.h>

namespace murmelo {
namespace {

using namespace std::chrono_literals;

// Installs a panic hook for the test's duration, keeping what it was given.
class ScopedPanicHook {
 public:
  ScopedPanicHook() : previous_(core::take_panic_hook()) {
    // The hook holds a pointer to this object and can run on pool threads, hence the mutex and the
    // need to put the old hook back before the members are destroyed.
    core::set_panic_hook([this](const core::PanicInfo& info) {
      std::lock_guard lock(mutex_);
      reports_.push_back(
          {core::current_thread_name().value_or("<unnamed>"), info.payload.value_or("<none>")});
    });
  }
  ~ScopedPanicHook() { core::set_panic_hook(previous_); }
  // Returns a copy made under the lock, so the caller can read it while hooks still run.
  std::vector<std::pair<std::string, std::string>> reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }

 private:
  core::PanicHook previous_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> reports_;
};

TEST(TaskPool, RunsTasksAndHandsBackTheirValues) {
  core::TaskPool pool(2);
  EXPECT_EQ(pool.worker_count(), 2u);
  core::TaskHandle<std::unique_ptr<int>> value = pool.spawn([] { return std::make_unique<int>(5); });
  std::atomic<bool> ran{false};
  core::TaskHandle<void> nothing = pool.spawn([&] { ran = true; });
  core::JoinResult<std::unique_ptr<int>> got = value.wait();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got.value(), 5);
  // Waiting moves the result out and uses the handle up, so it can be waited on only once.
  EXPECT_FALSE(value.valid());
  EXPECT_TRUE(nothing.wait().ok());
  EXPECT_TRUE(ran);
}

// Runs a callback when destroyed (not when moved from).
struct OnDestroy {
  explicit OnDestroy(std::function<void()> f) : callback(std::move(f)) {}
  // Sets the source to null explicitly, because a moved-from std::function may keep its target.
  // The callable may be moved several times on its way into the pool, and only the last object may
  // report.
  OnDestroy(OnDestroy&& other) noexcept : callback(std::exchange(other.callback, nullptr)) {}
  OnDestroy& operator=(OnDestroy&&) = delete;
  ~OnDestroy() {
    if (callback) callback();
  }
  std::function<void()> callback;
};

TEST(TaskPool, WhatATaskCapturedIsReleasedBeforeItCountsAsFinished) {
  auto pool = std::make_unique<core::TaskPool>(1);
  core::TaskHandle<void> handle;
  std::optional<bool> ready_when_released;
  std::latch go(1);
  // The probe reads this handle from the worker thread when the task's captures are destroyed. The
  // latch holds the task back until the assignment here is done, so the worker can't see a
  // half-set handle.
  handle =
      pool->spawn([&go, probe = OnDestroy([&] { ready_when_released = handle.is_ready(); })] { go.wait(); });
  go.count_down();
  // Waits without using the handle up, so the probe may still ask it whether the task is ready.
  ASSERT_TRUE(handle.wait_until(core::Clock::Instant::max(), core::Clock::real()));
  // Joins the worker before the result is read. Captures released too late would have recorded
  // true by now, where a read without the join might find nothing recorded yet.
  pool.reset();
  EXPECT_EQ(ready_when_released, false);
}

// Like std::latch, but a thread gives up after `real_timeout`, so a pool that fails to run the tasks side by
// side fails the test instead of hanging it.
class Rendezvous {
 public:
  explicit Rendezvous(int count) : missing_(count) {}
  bool arrive_and_wait(std::chrono::seconds real_timeout = 5s) {
    std::unique_lock lock(mutex_);
    // With a count of 3, two threads wait and the third brings the number to 0 and wakes them. Its
    // own wait then returns at once, since the condition already holds. A thread that runs out of
    // time gets false.
    if (--missing_ <= 0) all_here_.notify_all();
    return all_here_.wait_for(lock, real_timeout, [&] { return missing_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_here_;
  int missing_;
};

TEST(TaskPool, WorkersRunSideBySide) {
  core::TaskPool pool(3);
  Rendezvous all_running(3);
  std::vector<core::TaskHandle<bool>> handles;
  // Each task returns true only if the other two are running at the same time. With fewer workers
  // in use, the first would give up after five seconds and return false.
  for (int i = 0; i < 3; ++i) handles.push_back(pool.spawn([&] { return all_running.arrive_and_wait(); }));
  for (auto& h : handles) EXPECT_TRUE(h.wait().value());
}

TEST(TaskPool, ShutDownCancelsTasksThatHaveNotStarted) {
  // One worker, so the second task has to queue behind the first, which holds the thread until it
  // is released.
  auto pool = std::make_unique<core::TaskPool>(1);
  std::latch started(1);
  std::latch release(1);
  std::atomic<bool> queued_ran{false};
  core::TaskHandle<int> running = pool->spawn([&] {
    started.count_down();
    release.wait();
    return 1;
  });
  core::TaskHandle<void> queued = pool->spawn([&] { queued_ran = true; });
  // Read now because waiting uses the handle up, and the error text below needs the number.
  const std::uint64_t queued_id = queued.id();
  // Without this wait the pool could be shut down before the first task has begun, and that one
  // would be cancelled too.
  started.wait();
  std::thread destroyer([&] { pool.reset(); });  // blocks joining the running task
  // This returns while the running task is still held, so queued work must be cancelled before the
  // pool joins its threads. The release comes afterwards; the other way round, a pool that cancels
  // late would also pass.
  core::JoinResult<void> cancelled = queued.wait();
  release.count_down();
  destroyer.join();

  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().is_cancelled());
  EXPECT_EQ(cancelled.error().to_string(), fmt::format("task {} cancelled before it finished", queued_id));
  EXPECT_FALSE(queued_ran);
  // A handle stays usable after its pool is gone: the started task ran to its end and its value is
  // still there.
  core::JoinResult<int> finished = running.wait();
  ASSERT_TRUE(finished.ok());
  EXPECT_EQ(finished.value(), 1);
}

TEST(JoinError, DescribesTheFailureOnOneLine) {
  struct Case {
    core::JoinError error;
    std::string expected;
  };
  for (const Case& c : {
           Case{core::JoinError::cancelled(3), "task 3 cancelled before it finished"},
           Case{core::JoinError::panicked(12, "boom"), "task 12 panicked: \"boom\""},
           Case{core::JoinError::panicked(12, std::nullopt), "task 12 panicked without a message"},
           Case{core::JoinError::panicked(1, "say \"hi\"\\\n\t\x01 ß"),
                "task 1 panicked: \"say \\\"hi\\\"\\\\\\n\\t\\u{1} ß\""},
       }) {
    EXPECT_EQ(c.error.to_string(), c.expected);
  }
}

TEST(BlockingPool, AThrowingTaskEndsInAPanicWithItsText) {
  // Declared before the pool so that it is destroyed after it, once no pool thread can still call
  // the hook.
  ScopedPanicHook hook;
  core::BlockingPool pool;
  struct Case {
    std::function<int()> body;
    // Set when the thrown object carries text: a standard exception, a std::string or a C string.
    // The thrown int has none.
    std::optional<std::string> payload;
  };
  const std::vector<Case> cases = {
      {[]() -> int { throw std::runtime_error("decoder exploded"); }, "decoder exploded"},
      {[]() -> int { throw std::string("built at run time"); }, "built at run time"},
      {[]() -> int { throw "fixed text"; }, "fixed text"},
      {[]() -> int { throw 42; }, std::nullopt},
  };
  // Each task is waited for before the next one starts, which fixes the order of the hook's
  // reports checked below.
  for (const Case& c : cases) {
    core::TaskHandle<int> handle = pool.spawn(c.body);
    const std::uint64_t id = handle.id();
    core::JoinResult<int> result = handle.wait();
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().is_panic());
    EXPECT_EQ(result.error().panic_payload(), c.payload);
    EXPECT_EQ(result.error().to_string(), c.payload ? fmt::format("task {} panicked: \"{}\"", id, *c.payload)
                                                    : fmt::format("task {} panicked without a message", id));
  }
  // The hook ran on the pool's thread, once per panic.
  EXPECT_THAT(hook.reports(), ::testing::ElementsAre(
                                  std::pair<std::string, std::string>{"blocking-worker", "decoder exploded"},
                                  std::pair<std::string, std::string>{"blocking-worker", "built at run time"},
                                  std::pair<std::string, std::string>{"blocking-worker", "fixed text"},
                                  std::pair<std::string, std::string>{"blocking-worker", "<none>"}));
}

TEST(BlockingPool, AnAbandonedTaskFinishesOnItsOwnAndItsResultIsDropped) {
  auto result_alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = result_alive;
  std::latch release(1);
  std::latch side_effect_done(1);
  std::atomic<bool> side_effect{false};
  {
    core::BlockingPool pool;
    // The pointer is moved in, so the task holds the only strong reference. The weak pointer can
    // then expire only when both the captured pointer and the returned copy have been destroyed.
    core::TaskHandle<std::shared_ptr<int>> handle = pool.spawn([&, keep = std::move(result_alive)] {
      release.wait();
      side_effect = true;
      side_effect_done.count_down();
      return keep;
    });
    handle.abandon();
    EXPECT_FALSE(handle.valid());
    release.count_down();
    // The task is let go only after its handle was given up, so reaching this point shows that
    // abandoning neither cancels nor blocks it.
    side_effect_done.wait();
    EXPECT_TRUE(side_effect);
  }  // the pool joins its threads; the task's result has nowhere to go
  EXPECT_TRUE(watch.expired());
}

TEST(BlockingPool, WaitForTimesOutOnTheClockThenTheTaskStillCompletes) {
  core::FakeClock clock;
  core::BlockingPool pool;
  std::latch release(1);
  core::TaskHandle<int> handle = pool.spawn([&] {
    release.wait();
    return 9;
  });
  bool ready_in_time = true;
  std::thread waiter([&] { ready_in_time = handle.wait_for(30s, clock); });
  // The waiter must be on the clock's list before time moves: its 30 s count from the call, and
  // the test advances by exactly 29 s and 1 s.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(29s);
  EXPECT_EQ(clock.sleepers(), 1u);
  clock.advance(1s);
  waiter.join();
  EXPECT_FALSE(ready_in_time);
  // A wait that timed out leaves both the task and the handle intact, so the same handle can be
  // waited on again below.
  EXPECT_FALSE(handle.is_ready());

  release.count_down();
  // The clock no longer moves, so only the end of the task can make this return.
  EXPECT_TRUE(handle.wait_until(core::Clock::Instant::max(), clock));
  EXPECT_TRUE(handle.is_ready());
  EXPECT_EQ(handle.wait().value(), 9);
}

TEST(BlockingPool, GrowsSoEveryBlockedTaskGetsAThread) {
  core::FakeClock clock;  // keeps idle threads alive and shows when they are idle
  core::BlockingPool pool(core::BlockingPool::kDefaultMaxThreads, 10s, clock);
  // A first task leaves one idle thread behind; the next tasks arrive together and must not queue behind
  // each other on it.
  EXPECT_TRUE(pool.spawn([] {}).wait().ok());
  // The first task's thread has to be idle before the others are spawned, or the case of several
  // tasks seeing the same idle thread would not arise.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  constexpr int kTasks = 6;
  Rendezvous all_running(kTasks);
  std::vector<core::TaskHandle<bool>> handles;
  for (int i = 0; i < kTasks; ++i)
    handles.push_back(pool.spawn([&] { return all_running.arrive_and_wait(); }));
  for (auto& h : handles) EXPECT_TRUE(h.wait().value());
  // Six tasks were running together, so there are at least six threads. Time stands still on this
  // clock, so none of them has left for being idle.
  EXPECT_GE(pool.thread_count(), static_cast<std::size_t>(kTasks));
}

TEST(BlockingPool, TasksBeyondTheCapWaitForAFreeThread) {
  core::BlockingPool pool(2);
  std::latch release(1);
  std::vector<core::TaskHandle<int>> handles;
  for (int i = 0; i < 5; ++i) {
    handles.push_back(pool.spawn([&, i] {
      release.wait();
      return i;
    }));
  }
  // No task can finish before the release, so at this point three or more of the five are still
  // waiting for a thread.
  EXPECT_LE(pool.thread_count(), 2u);
  release.count_down();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(handles[i].wait().value(), i);
  EXPECT_EQ(pool.thread_count(), 2u);
}

TEST(BlockingPool, IdleThreadsLeaveAfterTheKeepAlive) {
  core::FakeClock clock;
  core::BlockingPool pool(core::BlockingPool::kDefaultMaxThreads, 10s, clock);
  EXPECT_TRUE(pool.spawn([] {}).wait().ok());
  ASSERT_TRUE(clock.wait_for_sleepers(1));  // the idle thread
  clock.advance(9s);
  // At 9 s the idle thread is 1 s short of its keep-alive and must still be counted.
  EXPECT_EQ(pool.thread_count(), 1u);
  clock.advance(1s);
  // Advancing the clock only lets the idle thread go; it still has to wake and leave by itself.
  // The count is therefore polled in real time, with a limit so that a thread that stays fails the
  // test and does not hang it.
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (pool.thread_count() != 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  EXPECT_EQ(pool.thread_count(), 0u);
  // A new thread serves the next task.
  EXPECT_EQ(pool.spawn([] { return 3; }).wait().value(), 3);
}

TEST(Runtime, TaskIdsAreUniqueAndTheDefaultPoolsRun) {
  core::TaskHandle<int> a = core::runtime::tasks().spawn([] { return 1; });
  core::TaskHandle<int> b = core::runtime::blocking().spawn([] { return 2; });
  EXPECT_GE(a.id(), 1u);
  // The two tasks run on different pools, yet the later one has the larger number, so both pools
  // draw from one sequence.
  EXPECT_GT(b.id(), a.id());
  EXPECT_EQ(a.wait().value() + b.wait().value(), 3);
  // Repeated calls must give the same pool and not a new one.
  EXPECT_EQ(&core::runtime::tasks(), &core::runtime::tasks());
}

}  // namespace
}  // namespace murmelo
