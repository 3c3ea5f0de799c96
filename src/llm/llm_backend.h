// The language-model interface every pass on text goes through: the request record, the backend
// interface, and the backend that does nothing.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.h"
#include "core/error.h"

namespace murmelo::llm {

// The input of one completion: the transcript to clean (or, in Edit Mode, the spoken instruction), words
// whose spelling the model must keep, an optional system prompt of the caller's, optional context (the
// text the user was working with, or in Edit Mode the selection to rewrite), and the mode.
struct LlmRequest {
  std::string text;
  std::vector<std::string> spelling_words;
  std::optional<std::string> custom_prompt;
  std::optional<std::string> context;
  bool edit_mode = false;
};

// Called with each non-empty streamed piece, in arrival order, on the thread that runs the completion.
using OnDelta = std::function<void(std::string_view piece)>;

// How the caller can end a running completion:
//  - `cancel` is the job's own flag; a completion that sees it set fails with "cancelled".
//  - `abandon` is set by a caller that stopped waiting (a deadline): the completion ends its transfer or
//    server start as soon as it notices, and its result is thrown away.
struct CompletionControl {
  core::CancelFlag cancel;
  core::CancelFlag abandon;
};

// A backend is immutable and shared; several completions may run on it at once.
class LlmBackend {
 public:
  virtual ~LlmBackend() = default;

  // Runs one completion to its end on the calling thread: the finished text or an error. `on_delta` may
  // be empty.
  virtual core::Result<std::string> complete(const LlmRequest& request, const CompletionControl& control,
                                             const OnDelta& on_delta) const = 0;

  // True when the backend can do no language-model work at the moment.
  virtual bool is_noop() const = 0;
};

using LlmBackendHandle = std::shared_ptr<const LlmBackend>;

// The backend of the runtime `Disabled`: answers at once and never streams. In Edit Mode it gives the
// selection back (empty without one); otherwise the text exactly as given.
class NoopBackend final : public LlmBackend {
 public:
  core::Result<std::string> complete(const LlmRequest& request, const CompletionControl& control,
                                     const OnDelta& on_delta) const override;
  bool is_noop() const override { return true; }
};

// The text every network backend ends with when it sees the job's cancel flag.
inline constexpr std::string_view kCancelledText = "cancelled";

}  // namespace murmelo::llm
