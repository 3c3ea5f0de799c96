// A key source for tests: the test pushes key events and decides which keys are physically down, whether
// opening fails and when the source is lost; the hook thread owns the source, the test keeps the control.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/key_source.h"

namespace murmelo::platform {

class FakeKeyControl {
 public:
  void push(KeyEvent event);
  void set_down(std::uint32_t vk, bool down);
  // The next opens fail with `message` while it is set.
  void fail_opens(std::optional<std::string> message);
  // The next wait reports the source lost.
  void lose();
  // The next `wake` blocks, once it has started, until `release_wake`; `wait_wake_held` waits until it
  // has started.
  void hold_next_wake();
  bool wait_wake_held(std::chrono::milliseconds timeout);
  void release_wake();

  bool is_open() const;
  int opens() const;
  std::vector<KeyGrab> grabs() const;
  // Block (real time, at most `timeout`) until the source is open (or closed), or holds these grabs.
  bool wait_open(bool open, std::chrono::milliseconds timeout);
  bool wait_for_grabs(const std::vector<KeyGrab>& expected, std::chrono::milliseconds timeout);

 private:
  friend class FakeKeySource;
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<KeyEvent> queue_;
  std::set<std::uint32_t> down_;
  std::vector<KeyGrab> grabs_;
  std::optional<std::string> open_failure_;
  bool open_ = false;
  bool woken_ = false;
  bool lost_ = false;
  bool hold_next_wake_ = false;
  bool wake_held_ = false;
  int opens_ = 0;
};

class FakeKeySource final : public KeySource {
 public:
  explicit FakeKeySource(std::shared_ptr<FakeKeyControl> control) : control_(std::move(control)) {}
  ~FakeKeySource() override { close(); }

  core::Status open() override;
  void close() override;
  bool is_open() const override;
  core::Result<std::vector<KeyEvent>> wait(core::Clock::Instant deadline, core::Clock& clock) override;
  void wake() override;
  core::Status set_grabs(const std::vector<KeyGrab>& grabs) override;
  bool is_key_down(std::uint32_t vk) override;

 private:
  std::shared_ptr<FakeKeyControl> control_;
};

}  // namespace murmelo::platform
