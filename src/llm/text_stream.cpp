/*
 * Runs one streamed request to its end and decides what the caller gets. The three handlers given
 * to net::stream share the answer, the outcome and the time of last activity; before one returns
 * false to end the exchange, it records why. Afterwards an end seen by the framing counts first,
 * then a recorded reason, and only then the transport's own result.
 */
#include "llm/text_stream.h"

#include <optional>

#include <fmt/format.h>

#include "net/http_client.h"

namespace murmelo::llm {

core::Result<std::string> run_text_stream(const net::StreamRequest& request, const StreamTexts& texts,
                                          const StreamFraming& framing, const CompletionControl& control,
                                          const OnDelta& on_delta, core::Clock& clock) {
  std::string answer;
  std::optional<core::Error> outcome;  // why the exchange was ended from our side
  bool finished_by_framing = false;
  bool in_body = false;
  core::Clock::Instant last_activity{};

  net::StreamHandler handler;
  handler.on_head = [&](int status, std::string_view reason) {
    if (status >= 400 && status <= 599) {
      outcome = core::Error(net::status_error_text(status, reason, request.url))
                    .context(std::string(texts.http_error));
      return false;
    }
    in_body = true;
    last_activity = clock.now();
    return true;
  };
  handler.keep_going = [&] {
    if (control.abandon.is_cancelled()) {
      outcome = core::Error(std::string(kAbandonedText));
      return false;
    }
    // Until a head is accepted the idle limit has no starting time and a cancel is not acted on;
    // only the abandon flag ends the wait.
    if (!in_body) return true;
    if (control.cancel.is_cancelled()) {
      outcome = core::Error(std::string(kCancelledText));
      return false;
    }
    if (clock.now() - last_activity >= kStreamIdleLimit) {
      outcome = core::Error(texts.quiet);
      return false;
    }
    return true;
  };
  handler.on_body = [&](std::string_view bytes) {
    if (control.cancel.is_cancelled()) {
      outcome = core::Error(std::string(kCancelledText));
      return false;
    }
    FramedRead read = framing.feed(bytes);
    // The pieces before a failing line are delivered first: what already reached the caller stays whole.
    for (const std::string& piece : read.pieces) {
      if (on_delta) on_delta(piece);
      answer += piece;
    }
    if (read.error) {
      outcome = std::move(*read.error);
      return false;
    }
    // Taken after the pieces are delivered, so time spent in on_delta does not count as silence.
    last_activity = clock.now();
    if (framing.done()) {
      finished_by_framing = true;
      return false;
    }
    return true;
  };

  net::StreamResult result = net::stream(request, handler);
  if (finished_by_framing) return answer;
  if (outcome) return std::move(*outcome);
  switch (result.end) {
    case net::StreamEnd::Finished:
    case net::StreamEnd::Stopped:
      return answer;
    case net::StreamEnd::SendFailed:
      return std::move(*result.error).context(std::string(texts.request_failed));
    case net::StreamEnd::ReadFailed:
      // A read that breaks while the cancel flag is set counts as cancelled, even if no handler
      // had seen the flag yet.
      if (control.cancel.is_cancelled()) return core::Error(std::string(kCancelledText));
      return std::move(*result.error).context(std::string(texts.read_failed));
  }
  return answer;
}

}  // namespace murmelo::llm
