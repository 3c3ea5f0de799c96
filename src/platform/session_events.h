// Notices of the user's session coming back: an unlock, a console or remote connect, a resume from sleep.
// Keys let go while the session was away never reach the hook, so it resets its key state on these.
#pragma once

#include <functional>
#include <memory>

#include "core/error.h"

namespace murmelo::platform {

enum class SessionNotice { Unlock = 1, Resume };

class SessionEvents {
 public:
  virtual ~SessionEvents() = default;
  // Starts delivering notices to `on_notice` (on a thread of the implementation). Fails when the source
  // is not available; the caller goes on without it.
  virtual core::Status start(std::function<void(SessionNotice)> on_notice) = 0;
  // Stops delivering; no call to `on_notice` is running or made after it returns.
  virtual void stop() = 0;
};

}  // namespace murmelo::platform
