// The clean-up pass that lets the language model tidy a transcript under the acceptance guard, and the
// deadline-bounded call through which every clean-up and Edit Mode completion goes.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/pool.h"
#include "llm/llm_backend.h"
#include "settings/settings.h"

namespace murmelo::core {
class EventSink;
}  // namespace murmelo::core

namespace murmelo::llm {

namespace cleanup {

inline constexpr char kLogTarget[] = "murmelo_lib::services::cleanup";
inline constexpr std::chrono::seconds kCallDeadline{90};
inline constexpr std::chrono::seconds kPassBudget{90};
inline constexpr std::size_t kMaxSpellingWords = 50;

// "the AI pass took longer than 90s — skipped it this time"
std::string deadline_text();

// Runs the backend's completion on the blocking pool and waits at most 90 s on `clock` for it. The reply
// or the backend's error comes back unchanged; past the deadline the completion is abandoned (its
// transfer ends, `on_delta` is not called again) and the deadline error is returned. A reply that is
// ready when the deadline passes still counts.
core::Result<std::string> complete_with_deadline(const LlmBackendHandle& backend, const LlmRequest& request,
                                                 const core::CancelFlag& cancel, OnDelta on_delta,
                                                 core::Clock& clock = core::Clock::real(),
                                                 core::BlockingPool& pool = core::runtime::blocking());

// The words whose spelling the requests carry: each dictionary entry's trimmed replacement, or its trimmed
// pattern when the replacement is blank. Over 50 entries, those whose pattern occurs in the text come
// first, and the list stops at 50.
std::vector<std::string> spelling_words(const std::vector<settings::DictionaryEntry>& dictionary,
                                        std::string_view text);

// The clean-up pass: never fails; every chunk whose reply fails, is rejected or is never asked for keeps
// the user's own words. Chunk results are joined by single spaces.
std::string run(const LlmBackendHandle& backend, std::string_view text,
                const std::vector<settings::DictionaryEntry>& dictionary,
                const std::optional<std::string>& custom_prompt, const std::optional<std::string>& context,
                const core::CancelFlag& cancel, core::Clock& clock = core::Clock::real());

}  // namespace cleanup

// The Edit Mode streaming callback: sends each piece as "edit-mode://chunk" with {"text": piece}; a failed
// send is dropped.
OnDelta edit_mode_chunk_callback(std::shared_ptr<core::EventSink> sink);
void emit_edit_mode_chunk(core::EventSink& sink, std::string_view piece);

}  // namespace murmelo::llm
