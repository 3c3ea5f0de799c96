// The history page's "Transcribe" action: one saved recording through recognition again, replacing the
// entry's two texts.
#pragma once

#include <cstdint>
#include <string>

#include "commands/app_state.h"
#include "core/error.h"
#include "core/pool.h"

namespace murmelo::commands {

inline constexpr char kAlreadyRetranscribing[] = "I'm already re-transcribing that one — give me a moment";

// The new cleaned text. Every failure leaves the entry as it was; the error's text is what the UI shows.
core::Result<std::string> retranscribe_history_entry(AppState& state, std::int64_t id,
                                                     core::BlockingPool& pool = core::runtime::blocking());

}  // namespace murmelo::commands
