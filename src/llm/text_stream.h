// The body loop both network backends share: one POST whose streamed answer is cut into pieces by a
// framing, raced against the job's cancel flag, a 20-second idle timer on the clock and the caller's
// abandon flag.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "llm/llm_backend.h"
#include "llm/stream_framing.h"
#include "net/http_stream.h"

namespace murmelo::llm {

inline constexpr std::chrono::seconds kStreamIdleLimit{20};

// The backend's own wording for each way the exchange can fail.
struct StreamTexts {
  std::string_view request_failed;  // no response: "{request_failed}: {client error}"
  std::string_view http_error;      // status 400–599
  std::string_view read_failed;     // the body broke off
  std::string quiet;                // no body data for 20 s
};

struct StreamFraming {
  // Takes one read of the body; the pieces it completes, then the framing's error if one ends the stream.
  std::function<FramedRead(std::string_view bytes)> feed;
  // True once the framing has seen the end of the answer.
  std::function<bool()> done;
};

// Runs the exchange; every piece goes to `on_delta` (when given) and is appended to the returned answer.
// The answer is returned untrimmed when the body ends or the framing reports its end.
core::Result<std::string> run_text_stream(const net::StreamRequest& request, const StreamTexts& texts,
                                          const StreamFraming& framing, const CompletionControl& control,
                                          const OnDelta& on_delta, core::Clock& clock);

// A reply that stopped at the model's token limit is not used: in Edit Mode it would replace the whole
// selection with a cut-off rewrite.
inline constexpr std::string_view kTooLongText =
    "the rewrite came out longer than I can safely handle \xE2\x80\x94 nothing was changed";

// The text a completion ends with when its caller stopped waiting; nobody reads it.
inline constexpr std::string_view kAbandonedText = "the caller stopped waiting";

}  // namespace murmelo::llm
