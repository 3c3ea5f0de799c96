// An event sink that keeps what was sent, for tests.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "services/event_sink.h"

namespace murmelo::testing {

class RecordingEventSink : public EventSink {
 public:
  struct Event {
    std::string name;
    nlohmann::json payload;
  };

  void emit(std::string_view event, const nlohmann::json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), payload});
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

}  // namespace murmelo::testing
