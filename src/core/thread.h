// Named threads for long-lived loops, and the name of the current thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "core/error.h"
#include "core/panic.h"

namespace murmelo::core {

// The name the current thread was started with by `NamedThread` (or a pool), "main" on the process's main
// thread, nullopt on threads created elsewhere (audio callbacks, libraries).
std::optional<std::string> current_thread_name();

namespace detail {
// Records `name` for `current_thread_name` and sets the OS thread name (its first 15 bytes).
void enter_named_thread(const std::string& name);
}  // namespace detail

// A std::thread with a name, joined when destroyed. An exception escaping the body is reported through the
// panic hook and ends the thread, not the process.
class NamedThread {
 public:
  NamedThread() = default;
  ~NamedThread() { join(); }
  NamedThread(NamedThread&&) noexcept = default;
  NamedThread& operator=(NamedThread&& other) noexcept {
    if (this != &other) {
      join();
      thread_ = std::move(other.thread_);
      name_ = std::move(other.name_);
    }
    return *this;
  }
  NamedThread(const NamedThread&) = delete;
  NamedThread& operator=(const NamedThread&) = delete;

  // Starts `body` on a new thread called `name`; fails with the system's error when no thread can be made.
  template <class F>
  static Result<NamedThread> start(std::string name, F&& body) {
    NamedThread t;
    t.name_ = name;
    try {
      t.thread_ = std::thread([name = std::move(name), body = std::forward<F>(body)]() mutable {
        detail::enter_named_thread(name);
        try {
          body();
        } catch (...) {
          report_panic(PanicInfo{panic_payload(std::current_exception())});
        }
      });
    } catch (const std::system_error& e) {
      return Error::from_os(e.code().value());
    }
    return t;
  }

  bool joinable() const { return thread_.joinable(); }
  const std::string& name() const { return name_; }
  // Waits for the body to end. Called from the thread itself (its owner dropped on it), it detaches
  // instead of deadlocking.
  void join();

 private:
  std::thread thread_;
  std::string name_;
};

// Keeps `thread` for as long as the process runs; it is never joined (the process ends while it runs).
void keep_for_process(NamedThread thread);

}  // namespace murmelo::core
