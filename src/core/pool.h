// Thread pools for short work (`TaskPool`) and for blocking work (`BlockingPool`), with handles the caller
// may wait on with a deadline or stop waiting on.
#pragma once

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/panic.h"
#include "core/thread.h"

namespace murmelo::core {

// Why a task ended without a value.
class JoinError {
 public:
  enum class Kind { Cancelled = 1, Panicked };

  static JoinError cancelled(std::uint64_t task_id) {
    return JoinError(Kind::Cancelled, task_id, std::nullopt);
  }
  static JoinError panicked(std::uint64_t task_id, std::optional<std::string> payload) {
    return JoinError(Kind::Panicked, task_id, std::move(payload));
  }

  Kind kind() const { return kind_; }
  bool is_cancelled() const { return kind_ == Kind::Cancelled; }
  bool is_panic() const { return kind_ == Kind::Panicked; }
  std::uint64_t task_id() const { return task_id_; }
  // The panic's text, when it carried one.
  const std::optional<std::string>& panic_payload() const { return payload_; }

  // "task 7 panicked: \"boom\"", "task 7 panicked without a message", "task 7 cancelled before it finished".
  std::string to_string() const;
  // The description as an error, for a caller to put its context in front of.
  Error to_error() const { return Error(to_string()); }

  bool operator==(const JoinError&) const = default;

 private:
  JoinError(Kind kind, std::uint64_t task_id, std::optional<std::string> payload)
      : kind_(kind), task_id_(task_id), payload_(std::move(payload)) {}

  Kind kind_;
  std::uint64_t task_id_;
  std::optional<std::string> payload_;
};

// A task's outcome: its value, or the JoinError saying why there is none.
template <class R>
class [[nodiscard]] JoinResult {
 public:
  // Both convert implicitly, as Result's do.
  // NOLINTNEXTLINE(google-explicit-constructor)
  JoinResult(R value) : v_(std::in_place_index<0>, std::move(value)) {}
  // NOLINTNEXTLINE(google-explicit-constructor)
  JoinResult(JoinError error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  R& value() & { return std::get<0>(v_); }
  const R& value() const& { return std::get<0>(v_); }
  R&& value() && { return std::get<0>(std::move(v_)); }
  const JoinError& error() const { return std::get<1>(v_); }

 private:
  std::variant<R, JoinError> v_;
};

template <>
class [[nodiscard]] JoinResult<void> {
 public:
  JoinResult() = default;
  JoinResult(JoinError error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const JoinError& error() const { return *error_; }

 private:
  std::optional<JoinError> error_;
};

namespace detail {

// Unique per process, starting at 1.
std::uint64_t next_task_id();

template <class R>
struct TaskState {
  explicit TaskState(std::uint64_t task_id) : id(task_id) {}

  void complete(JoinResult<R> outcome) {
    {
      std::lock_guard lock(mutex);
      result.emplace(std::move(outcome));
    }
    done.notify_all();
  }

  const std::uint64_t id;
  std::mutex mutex;
  std::condition_variable_any done;
  std::optional<JoinResult<R>> result;
};

// One queued unit of work. Exactly one of run, cancel or refuse is called.
class Job {
 public:
  virtual ~Job() = default;
  virtual void run() = 0;
  // The pool shut down before the job started.
  virtual void cancel() = 0;
  // The pool could not get a thread to run it; reported as the job's panic.
  virtual void refuse(std::string reason) = 0;
};

template <class F, class R>
class TaskJob final : public Job {
 public:
  TaskJob(F fn, std::shared_ptr<TaskState<R>> state) : fn_(std::move(fn)), state_(std::move(state)) {}

  void run() override {
    std::optional<JoinResult<R>> outcome;
    try {
      if constexpr (std::is_void_v<R>) {
        std::invoke(*fn_);
        outcome.emplace();
      } else {
        outcome.emplace(std::invoke(*fn_));
      }
    } catch (...) {
      PanicInfo info{panic_payload(std::current_exception())};
      report_panic(info);
      outcome.emplace(JoinError::panicked(state_->id, std::move(info.payload)));
    }
    // What the task captured is released before a waiter can see it finished.
    fn_.reset();
    state_->complete(std::move(*outcome));
  }

  void cancel() override {
    fn_.reset();
    state_->complete(JoinError::cancelled(state_->id));
  }

  void refuse(std::string reason) override {
    PanicInfo info{std::move(reason)};
    report_panic(info);
    state_->complete(JoinError::panicked(state_->id, std::move(info.payload)));
  }

 private:
  std::optional<F> fn_;
  std::shared_ptr<TaskState<R>> state_;
};

}  // namespace detail

// The caller's side of a spawned task. Dropping it (or `abandon`) only stops waiting: the task runs to its
// end and its result is discarded.
template <class R>
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskState<R>> state) : state_(std::move(state)) {}
  TaskHandle(TaskHandle&&) noexcept = default;
  TaskHandle& operator=(TaskHandle&&) noexcept = default;
  TaskHandle(const TaskHandle&) = delete;
  TaskHandle& operator=(const TaskHandle&) = delete;

  // False once waited for, abandoned or moved from.
  bool valid() const { return state_ != nullptr; }
  std::uint64_t id() const { return state_->id; }

  bool is_ready() const {
    std::lock_guard lock(state_->mutex);
    return state_->result.has_value();
  }

  // Blocks until the task ends and hands over its outcome; the handle is spent afterwards.
  JoinResult<R> wait() {
    assert(valid());
    std::shared_ptr<detail::TaskState<R>> state = std::move(state_);
    std::unique_lock lock(state->mutex);
    state->done.wait(lock, [&] { return state->result.has_value(); });
    JoinResult<R> outcome = std::move(*state->result);
    state->result.reset();
    return outcome;
  }

  // True when the task has ended by `deadline` on `clock`; `wait` then returns at once.
  bool wait_until(Clock::Instant deadline, Clock& clock) {
    std::unique_lock lock(state_->mutex);
    return clock.wait_until(lock, state_->done, deadline, [&] { return state_->result.has_value(); });
  }
  bool wait_for(Clock::Duration timeout, Clock& clock) { return wait_until(clock.now() + timeout, clock); }

  void abandon() { state_.reset(); }

 private:
  std::shared_ptr<detail::TaskState<R>> state_;
};

namespace detail {

template <class F>
auto make_task(F&& fn) {
  using Fn = std::decay_t<F>;
  using R = std::invoke_result_t<Fn&>;
  static_assert(!std::is_reference_v<R>, "tasks return values, not references");
  auto state = std::make_shared<TaskState<R>>(next_task_id());
  std::unique_ptr<Job> job = std::make_unique<TaskJob<Fn, R>>(std::forward<F>(fn), state);
  return std::pair<std::unique_ptr<Job>, TaskHandle<R>>(std::move(job), TaskHandle<R>(std::move(state)));
}

// The text a task gets when its pool cannot start a single thread.
std::string no_thread_reason(const Error& error);

}  // namespace detail

// A fixed set of worker threads for short work. Destroying the pool cancels queued tasks and joins the
// running ones; it must not be destroyed from one of its own tasks.
class TaskPool {
 public:
  // `workers` 0 means one per hardware thread (at least one).
  explicit TaskPool(std::size_t workers = 0, const std::string& thread_name = "task-worker");
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  template <class F>
  auto spawn(F&& fn) {
    auto [job, handle] = detail::make_task(std::forward<F>(fn));
    submit(std::move(job));
    return std::move(handle);
  }

  std::size_t worker_count() const { return workers_.size(); }

 private:
  void submit(std::unique_ptr<detail::Job> job);
  void worker_loop();

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::deque<std::unique_ptr<detail::Job>> queue_;
  bool shutting_down_ = false;
  std::optional<Error> start_error_;
  std::vector<NamedThread> workers_;
};

// Threads started on demand, up to `max_threads`, for work that blocks (decodes, database, files). A thread
// left idle for `keep_alive` exits. Destroying the pool cancels queued tasks and joins the running ones; it
// must not be destroyed from one of its own tasks.
class BlockingPool {
 public:
  static constexpr std::size_t kDefaultMaxThreads = 512;
  static constexpr std::chrono::seconds kDefaultKeepAlive{10};

  explicit BlockingPool(std::size_t max_threads = kDefaultMaxThreads,
                        Clock::Duration keep_alive = kDefaultKeepAlive, Clock& clock = Clock::real(),
                        std::string thread_name = "blocking-worker");
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  template <class F>
  auto spawn(F&& fn) {
    auto [job, handle] = detail::make_task(std::forward<F>(fn));
    submit(std::move(job));
    return std::move(handle);
  }

  // Threads alive now, busy or idle.
  std::size_t thread_count() const;

 private:
  void submit(std::unique_ptr<detail::Job> job);
  void worker_loop(std::list<NamedThread>::iterator self);

  const std::size_t max_threads_;
  const Clock::Duration keep_alive_;
  Clock& clock_;
  const std::string thread_name_;

  mutable std::mutex mutex_;
  std::condition_variable_any work_ready_;
  std::deque<std::unique_ptr<detail::Job>> queue_;
  // Invariant: a queued job beyond the idle threads' count always gets a thread of its own, unless the cap
  // is reached.
  std::size_t idle_ = 0;
  bool shutting_down_ = false;
  std::list<NamedThread> threads_;
  // Threads that left on their own, joined by the next spawn or the destructor.
  std::list<NamedThread> exited_;
};

namespace runtime {

// The application's pools, made on first use and never destroyed: leaving the process must not wait for
// work still running on them.
TaskPool& tasks();
BlockingPool& blocking();

}  // namespace runtime

}  // namespace murmelo::core
