// Session notices from logind on the system bus: the session's Unlock signal and the end of a sleep
// (PrepareForSleep with false). Without a system bus there are none, and starting says so.
#pragma once

#include <memory>

#include "platform/session_events.h"

namespace murmelo::platform {

std::unique_ptr<SessionEvents> make_logind_session_events();

}  // namespace murmelo::platform
