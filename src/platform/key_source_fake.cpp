/*
 * Simulates a key source without a display. The control holds the whole state under one mutex, and
 * the source is a thin front to it, so the test can drive and inspect from one thread while
 * another waits. One condition variable serves both sides: events, loss and wakes end a wait,
 * while changes of grabs and of the held wake end the test's own waits.
 */
#include "platform/key_source_fake.h"

#include <utility>

namespace murmelo::platform {

void FakeKeyControl::push(KeyEvent event) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(event);
  }
  changed_.notify_all();
}

void FakeKeyControl::set_down(std::uint32_t vk, bool down) {
  std::lock_guard lock(mutex_);
  if (down) {
    down_.insert(vk);
  } else {
    down_.erase(vk);
  }
}

void FakeKeyControl::fail_opens(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  open_failure_ = std::move(message);
}

void FakeKeyControl::lose() {
  {
    std::lock_guard lock(mutex_);
    lost_ = true;
  }
  changed_.notify_all();
}

void FakeKeyControl::hold_next_wake() {
  std::lock_guard lock(mutex_);
  hold_next_wake_ = true;
}

bool FakeKeyControl::wait_wake_held(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Returns false when the timeout passes first; a wake already being held returns true at once.
  return changed_.wait_for(lock, timeout, [&] { return wake_held_; });
}

void FakeKeyControl::release_wake() {
  {
    std::lock_guard lock(mutex_);
    wake_held_ = false;
  }
  changed_.notify_all();
}

bool FakeKeyControl::is_open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

int FakeKeyControl::opens() const {
  std::lock_guard lock(mutex_);
  return opens_;
}

std::vector<KeyGrab> FakeKeyControl::grabs() const {
  std::lock_guard lock(mutex_);
  return grabs_;
}

bool FakeKeyControl::wait_open(bool open, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return open_ == open; });
}

bool FakeKeyControl::wait_for_grabs(const std::vector<KeyGrab>& expected, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return grabs_ == expected; });
}

core::Status FakeKeySource::open() {
  std::lock_guard lock(control_->mutex_);
  ++control_->opens_;
  // A failed attempt is counted in opens_ too, and the message stays set, so further opens fail
  // until fail_opens gets nullopt.
  if (control_->open_failure_) return core::Error(*control_->open_failure_);
  control_->open_ = true;
  return {};
}

void FakeKeySource::close() {
  {
    std::lock_guard lock(control_->mutex_);
    control_->open_ = false;
    control_->grabs_.clear();
  }
  control_->changed_.notify_all();
}

bool FakeKeySource::is_open() const { return control_->is_open(); }

core::Result<std::vector<KeyEvent>> FakeKeySource::wait(core::Clock::Instant deadline, core::Clock& clock) {
  auto& c = *control_;
  std::unique_lock lock(c.mutex_);
  // The flags are tested before sleeping, so a push, wake or loss that came before the call is not
  // missed.
  clock.wait_until(lock, c.changed_, deadline, [&] { return !c.queue_.empty() || c.woken_ || c.lost_; });
  // Cleared on a timeout or on events as well: several wakes before one wait end just that one.
  c.woken_ = false;
  if (c.lost_) {
    // A loss is reported once and goes before queued events, which stay in the queue for a later
    // wait.
    c.lost_ = false;
    c.open_ = false;
    c.grabs_.clear();
    c.changed_.notify_all();
    return core::Error("connection to the display lost");
  }
  std::vector<KeyEvent> out(c.queue_.begin(), c.queue_.end());
  c.queue_.clear();
  return out;
}

void FakeKeySource::wake() {
  auto& c = *control_;
  {
    std::unique_lock lock(c.mutex_);
    // The hold is used up here, so it applies to a single wake. Waiting releases the mutex, which
    // lets the test see wake_held_ and call release_wake.
    if (std::exchange(c.hold_next_wake_, false)) {
      c.wake_held_ = true;
      c.changed_.notify_all();
      c.changed_.wait(lock, [&] { return !c.wake_held_; });
    }
    // Set only after the release, so a held wake does not end a wait until then.
    c.woken_ = true;
  }
  c.changed_.notify_all();
}

core::Status FakeKeySource::set_grabs(const std::vector<KeyGrab>& grabs) {
  {
    std::lock_guard lock(control_->mutex_);
    control_->grabs_ = grabs;
  }
  control_->changed_.notify_all();
  return {};
}

bool FakeKeySource::is_key_down(std::uint32_t vk) {
  std::lock_guard lock(control_->mutex_);
  return control_->down_.count(vk) != 0;
}

}  // namespace murmelo::platform
