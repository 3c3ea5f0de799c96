// Where back-end events for the web UI go ("pipeline://audio-level", "history://changed", ...). The shell
// delivers them to every window; tests record them.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace murmelo::core {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Sends `event` with `payload` to every window. Never blocks on the UI; may be called from any thread.
  // Fails when the event cannot be delivered (for example while the shell is shutting down). The payload's
  // members go out in the order they were added.
  virtual Status emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
};

}  // namespace murmelo::core
