// An event sink that keeps what was sent, for tests.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/event_sink.h"

namespace murmelo::testing {

class RecordingEventSink : public core::EventSink {
 public:
  struct Event {
    std::string name;
    nlohmann::json payload;
  };

  core::Status emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    std::function<void(const Event&)> hook;
    Event sent{std::string(event), payload};
    {
      std::lock_guard lock(mutex_);
      if (failure_) return core::Error(*failure_);
      events_.push_back(sent);
      hook = on_emit_;
    }
    if (hook) hook(sent);  // outside the lock: the hook may send events of its own
    return {};
  }

  // Runs `hook` after each event is kept, on the sending thread, so a test can act at that exact moment.
  void on_emit(std::function<void(const Event&)> hook) {
    std::lock_guard lock(mutex_);
    on_emit_ = std::move(hook);
  }

  // Makes every later emit fail with `message` (nullopt: succeed again).
  void fail_with(std::optional<std::string> message) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(message);
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::optional<std::string> failure_;
  std::function<void(const Event&)> on_emit_;
};

}  // namespace murmelo::testing
