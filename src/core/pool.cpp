/*
 * Runs queued jobs on worker threads, a fixed set in one pool and threads started on demand in the
 * other. Each pool keeps its queue and shutdown flag under one mutex, and a job's run, cancel or
 * refuse is called with that mutex released, since these run callers' code and wake waiters.
 * Shutdown sets the flag, cancels what is still queued and only then joins, so a running task that
 * waits on a queued one is let go before its thread is joined.
 */
#include "core/pool.h"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "core/text_escape.h"

namespace murmelo::core {

std::string JoinError::to_string() const {
  if (kind_ == Kind::Cancelled) return fmt::format("task {} cancelled before it finished", task_id_);
  if (payload_) return fmt::format("task {} panicked: {}", task_id_, debug_quoted(*payload_));
  return fmt::format("task {} panicked without a message", task_id_);
}

namespace detail {

std::uint64_t next_task_id() {
  // Relaxed order is enough: ids only have to differ, and they order nothing else between threads.
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

std::string no_thread_reason(const Error& error) {
  return fmt::format("the pool has no thread to run the task on: {}", error.to_string());
}

}  // namespace detail

TaskPool::TaskPool(std::size_t workers, const std::string& thread_name) {
  // `hardware_concurrency` may return 0 when the count is unknown; the `max` keeps at least one
  // start attempt.
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    Result<NamedThread> worker = NamedThread::start(thread_name, [this] { worker_loop(); });
    if (!worker) {
      // Run with the threads we got; with none, every task is refused with this error.
      start_error_ = std::move(worker).error();
      break;
    }
    workers_.push_back(std::move(*worker));
  }
}

TaskPool::~TaskPool() {
  std::deque<std::unique_ptr<detail::Job>> pending;
  {
    std::lock_guard lock(mutex_);
    shutting_down_ = true;
    pending.swap(queue_);
  }
  work_ready_.notify_all();
  for (auto& job : pending) job->cancel();
  pending.clear();
  workers_.clear();  // joins
}

void TaskPool::submit(std::unique_ptr<detail::Job> job) {
  // At least one start was attempted, so an empty set means the first one failed and
  // `start_error_` holds a value.
  if (workers_.empty()) {
    job->refuse(detail::no_thread_reason(*start_error_));
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (!shutting_down_) {
      queue_.push_back(std::move(job));
      job = nullptr;
    }
  }
  if (job != nullptr) {
    job->cancel();  // spawned by a task while the pool shuts down
    return;
  }
  work_ready_.notify_one();
}

void TaskPool::worker_loop() {
  std::unique_lock lock(mutex_);
  while (true) {
    work_ready_.wait(lock, [&] { return !queue_.empty() || shutting_down_; });
    if (queue_.empty()) return;
    std::unique_ptr<detail::Job> job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job->run();
    // Dropping the job can destroy an abandoned task's result, so it happens before the lock is
    // taken again.
    job.reset();
    lock.lock();
  }
}

BlockingPool::BlockingPool(std::size_t max_threads, Clock::Duration keep_alive, Clock& clock,
                           std::string thread_name)
    : max_threads_(std::max<std::size_t>(1, max_threads)),
      keep_alive_(keep_alive),
      clock_(clock),
      thread_name_(std::move(thread_name)) {}

BlockingPool::~BlockingPool() {
  std::deque<std::unique_ptr<detail::Job>> pending;
  std::list<NamedThread> threads;
  {
    std::lock_guard lock(mutex_);
    shutting_down_ = true;
    pending.swap(queue_);
    // From here on no worker touches the lists: only an idle timeout before shut-down moves a thread.
    threads.splice(threads.end(), threads_);
    threads.splice(threads.end(), exited_);
  }
  work_ready_.notify_all();
  for (auto& job : pending) job->cancel();
  pending.clear();
  threads.clear();  // joins
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void BlockingPool::submit(std::unique_ptr<detail::Job> job) {
  // Declared before the lock so the join happens after it is released.
  std::list<NamedThread> reaped;
  std::unique_lock lock(mutex_);
  reaped.swap(exited_);
  if (shutting_down_) {
    lock.unlock();
    job->cancel();
    return;
  }
  queue_.push_back(std::move(job));
  // The size counts the new job and those that woken threads have not yet picked up. With two idle
  // threads and one such job it is 2, so a wake-up suffices; one more job makes 3 and needs a
  // thread of its own.
  if (queue_.size() <= idle_) {
    work_ready_.notify_one();
    return;
  }
  if (threads_.size() >= max_threads_) return;  // runs when a thread comes free
  // An empty entry goes in first, so the thread knows its own list position, which it needs when
  // it times out.
  auto self = threads_.emplace(threads_.end());
  // The new thread needs the lock before it touches `self`, so it sees the assignment below.
  Result<NamedThread> thread = NamedThread::start(thread_name_, [this, self] { worker_loop(self); });
  if (thread) {
    *self = std::move(*thread);
    return;
  }
  threads_.erase(self);
  if (!threads_.empty()) return;  // a running thread will take it
  // The lock has been held since the push, so the last entry is still this job.
  std::unique_ptr<detail::Job> orphan = std::move(queue_.back());
  queue_.pop_back();
  lock.unlock();
  orphan->refuse(detail::no_thread_reason(thread.error()));
}

void BlockingPool::worker_loop(std::list<NamedThread>::iterator self) {
  std::unique_lock lock(mutex_);
  while (true) {
    if (!queue_.empty()) {
      std::unique_ptr<detail::Job> job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job->run();
      job.reset();
      lock.lock();
      continue;
    }
    if (shutting_down_) return;
    ++idle_;
    const bool woken = clock_.wait_until(lock, work_ready_, clock_.now() + keep_alive_,
                                         [&] { return !queue_.empty() || shutting_down_; });
    --idle_;
    if (!woken) {
      // The thread cannot join itself, so it moves its own entry to `exited_`; a splice relinks
      // the entry and keeps `self` valid. The lock is held from the end of the wait, so no job can
      // be queued in between for a thread that is leaving.
      exited_.splice(exited_.end(), threads_, self);
      return;
    }
  }
}

namespace runtime {

TaskPool& tasks() {
  static auto* pool = new TaskPool();
  return *pool;
}

BlockingPool& blocking() {
  static auto* pool = new BlockingPool();
  return *pool;
}

}  // namespace runtime

}  // namespace murmelo::core
