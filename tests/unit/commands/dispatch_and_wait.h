// Runs one command through a dispatcher and waits for its answer, from whichever thread gives it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "commands/dispatcher.h"

namespace murmelo::testing {

// The answer as text: the JSON dump, "error: {text}", "not handled" for an unknown command, or "no answer"
// when none came within 20 s.
inline std::string dispatch_and_wait(commands::Dispatcher& dispatcher, commands::Invocation invocation) {
  std::mutex m;
  std::condition_variable cv;
  std::optional<commands::Answer> answer;
  if (!dispatcher.dispatch(std::move(invocation), [&](commands::Answer a) {
        std::lock_guard lock(m);
        answer = std::move(a);
        cv.notify_all();
      })) {
    return "not handled";
  }
  std::unique_lock lock(m);
  if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return answer.has_value(); })) return "no answer";
  return *answer ? answer->value().dump() : "error: " + answer->error().to_string();
}

}  // namespace murmelo::testing
