/*
 * Sends a transcript through the language model chunk by chunk and puts the answers back together,
 * falling back to the user's own words wherever an answer is missing or refused. The pass picks
 * the spelling words once, then takes each chunk through the deadline-bounded call and the
 * acceptance guard. That call runs the backend on a pool thread, while a gate shared by both
 * threads decides whether streamed pieces still reach the caller. Edit Mode uses the same call,
 * and the callback at the end of the file turns streamed pieces into events.
 */
#include "llm/cleanup.h"

#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/event_sink.h"
#include "core/log.h"
#include "core/pool.h"
#include "core/unicode.h"
#include "llm/guard.h"

namespace murmelo::llm {
namespace cleanup {
namespace {

// Hands pieces to the caller's callback until the caller stops listening; after `close` returns no call
// is in progress and none follows.
class DeltaGate {
 public:
  explicit DeltaGate(OnDelta target) : target_(std::move(target)) {}

  void deliver(std::string_view piece) {
    // The lock stays held while the callback runs, which is what makes close() wait for a call in
    // progress. The callback must therefore not call close() on its own gate.
    std::lock_guard lock(mutex_);
    if (open_ && target_) target_(piece);
  }
  void close() {
    // Declared outside the locked block, so the callback and whatever it captured are destroyed
    // after the mutex is free.
    OnDelta released;
    {
      std::lock_guard lock(mutex_);
      open_ = false;
      released = std::move(target_);
    }
  }

 private:
  std::mutex mutex_;
  bool open_ = true;
  OnDelta target_;
};

}  // namespace

std::string deadline_text() {
  return fmt::format("the AI pass took longer than {}s \xE2\x80\x94 skipped it this time",
                     kCallDeadline.count());
}

core::Result<std::string> complete_with_deadline(const LlmBackendHandle& backend, const LlmRequest& request,
                                                 const core::CancelFlag& cancel, OnDelta on_delta,
                                                 core::Clock& clock, core::BlockingPool& pool) {
  // The job captures a copy of this, so the abandon signal given at the deadline reaches it only
  // through state that copies of the flag share.
  CompletionControl control{cancel, core::CancelFlag()};
  // Read before on_delta is moved into the gate. Without a callback, forward stays empty too, so
  // the backend can tell that nobody is listening.
  const bool streams = static_cast<bool>(on_delta);
  auto gate = std::make_shared<DeltaGate>(std::move(on_delta));
  // Everything is captured by value because an abandoned job can outlive this call; the shared
  // gate stays valid for it even after the caller has gone.
  auto handle = pool.spawn([backend, request, control, gate, streams]() {
    OnDelta forward;
    if (streams) forward = [&gate](std::string_view piece) { gate->deliver(piece); };
    return backend->complete(request, control, forward);
  });
  const core::Clock::Instant deadline = clock.now() + kCallDeadline;
  if (!handle.wait_until(deadline, clock)) {
    // The gate shuts before the backend hears of the abandonment, so no piece can follow the deadline.
    gate->close();
    control.abandon.cancel();
    handle.abandon();
    return core::Error(deadline_text());
  }
  gate->close();
  core::JoinResult<core::Result<std::string>> outcome = handle.wait();
  // Two layers of failure meet here: the outer one means the job itself did not finish properly,
  // the inner one is the backend's own result and is passed on as it is.
  if (!outcome) return core::Error(outcome.error().to_string());
  return std::move(outcome).value();
}

std::vector<std::string> spelling_words(const std::vector<settings::DictionaryEntry>& dictionary,
                                        std::string_view text) {
  auto word_of = [](const settings::DictionaryEntry& entry) {
    std::string word = core::unicode::trim(entry.replacement);
    if (word.empty()) word = core::unicode::trim(entry.pattern);
    return word;
  };
  std::vector<std::string> words;
  // The raw entry count decides, before blank entries drop out: 60 entries with 20 blank ones take
  // the longer path below and still yield all 40 words, only with the matching ones first.
  if (dictionary.size() <= kMaxSpellingWords) {
    for (const settings::DictionaryEntry& entry : dictionary) {
      std::string word = word_of(entry);
      if (!word.empty()) words.push_back(std::move(word));
    }
    return words;
  }
  const std::string lowered = core::unicode::to_lower(text);
  std::vector<std::string> rest;
  for (const settings::DictionaryEntry& entry : dictionary) {
    std::string word = word_of(entry);
    if (word.empty()) continue;
    const std::string pattern = core::unicode::to_lower(core::unicode::trim(entry.pattern));
    // This is a plain substring test on lower-cased text, so the pattern "art" also matches inside
    // "start".
    if (!pattern.empty() && lowered.find(pattern) != std::string::npos) {
      words.push_back(std::move(word));
    } else {
      rest.push_back(std::move(word));
    }
  }
  if (words.size() > kMaxSpellingWords) words.resize(kMaxSpellingWords);
  // Fills the free places in dictionary order: with 60 usable entries and 10 matches, the 10 come
  // first and 40 of the other 50 follow.
  for (std::size_t i = 0; i < rest.size() && words.size() < kMaxSpellingWords; ++i) {
    words.push_back(std::move(rest[i]));
  }
  return words;
}

std::string run(const LlmBackendHandle& backend, std::string_view text,
                const std::vector<settings::DictionaryEntry>& dictionary,
                const std::optional<std::string>& custom_prompt, const std::optional<std::string>& context,
                const core::CancelFlag& cancel, core::Clock& clock) {
  if (backend->is_noop()) {
    core::log::info(kLogTarget,
                    "cleanup skipped \xE2\x80\x94 the LLM stage is a no-op (not installed or disabled)");
    return std::string(text);
  }
  // A custom prompt gets the whole trimmed text as a single chunk, whatever its length; only the
  // standard pass is split.
  const bool custom_mode = custom_prompt.has_value();
  std::vector<std::string> chunks;
  if (custom_mode) {
    chunks.push_back(core::unicode::trim(text));
  } else {
    std::string trimmed = core::unicode::trim(text);
    if (trimmed.empty()) return std::string(text);
    if (char_count(trimmed) <= guard::kChunkChars) {
      chunks.push_back(std::move(trimmed));
    } else {
      chunks = guard::split_for_llm(trimmed);
      if (chunks.empty()) return std::string(text);
    }
  }

  const core::Clock::Instant started = clock.now();
  const std::vector<std::string> words = spelling_words(dictionary, text);
  const uint64_t total = chunks.size();
  uint64_t accepted = 0;
  uint64_t rejected = 0;
  uint64_t failed = 0;
  uint64_t skipped = 0;
  std::vector<std::string> results;
  results.reserve(chunks.size());

  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const std::string& chunk = chunks[i];
    // The budget is looked at only before a chunk starts. A chunk begun after 89 s still has its
    // own 90 s deadline, so a pass can last about 179 s.
    if (cancel.is_cancelled() || clock.now() - started > kPassBudget) {
      ++skipped;
      // Each path through the loop adds exactly one result, which keeps results in step with
      // chunks for the final join.
      results.push_back(chunk);
      continue;
    }
    LlmRequest request{chunk, words, custom_prompt, context, false};
    core::Result<std::string> reply = complete_with_deadline(backend, request, cancel, OnDelta(), clock);
    if (!reply) {
      ++failed;
      core::log::warn(kLogTarget, fmt::format("cleanup failed on chunk {}/{} \xE2\x80\x94 keeping raw: {}", i,
                                              total, reply.error().to_string()));
      results.push_back(chunk);
      continue;
    }
    if (const std::optional<GuardReason> reason =
            guard::check_candidate(chunk, *reply, request, custom_mode)) {
      ++rejected;
      core::log::warn(kLogTarget,
                      "cleanup candidate rejected by the gate \xE2\x80\x94 keeping the user's words",
                      {{"chunk", i},
                       {"reason", guard_reason_text(*reason)},
                       {"candidate_chars", char_count(*reply)},
                       {"input_chars", char_count(chunk)}});
      results.push_back(chunk);
      continue;
    }
    ++accepted;
    results.push_back(std::move(reply).value());
  }

  if (skipped > 0) {
    core::log::info(kLogTarget,
                    fmt::format("cleanup budget/cancel hit \xE2\x80\x94 {} chunk(s) kept raw", skipped));
  }
  const auto elapsed_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - started).count());
  core::log::info(kLogTarget, "cleanup pass complete",
                  {{"total", total},
                   {"accepted", accepted},
                   {"rejected", rejected},
                   {"failed", failed},
                   {"skipped", skipped},
                   {"elapsed_ms", elapsed_ms}});

  std::string out;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (i > 0) out += ' ';
    out += results[i];
  }
  return out;
}

}  // namespace cleanup

void emit_edit_mode_chunk(core::EventSink& sink, std::string_view piece) {
  const nlohmann::json payload = {{"text", std::string(piece)}};
  (void)sink.emit("edit-mode://chunk", payload);
}

OnDelta edit_mode_chunk_callback(std::shared_ptr<core::EventSink> sink) {
  // The callback shares ownership of the sink, so the sink lives at least as long as any copy of
  // the callback.
  return [sink = std::move(sink)](std::string_view piece) { emit_edit_mode_chunk(*sink, piece); };
}

}  // namespace murmelo::llm
