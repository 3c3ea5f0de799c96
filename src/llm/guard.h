// The acceptance guard that decides whether a model reply may replace a chunk of the user's transcript,
// the text measures it compares with, and the chunker of the clean-up pass.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/llm_backend.h"

namespace murmelo::llm {

enum class GuardReason { Empty = 0, Collapsed, Inflated, ScaffoldEcho, ContentLoss, PhraseDropped };

// "empty", "collapsed", "inflated", "scaffold-echo", "content-loss", "phrase-dropped".
std::string_view guard_reason_text(GuardReason reason);

namespace guard {

inline constexpr std::size_t kChunkChars = 400;
inline constexpr std::size_t kSentenceChars = 700;

// Nothing when `candidate` may replace `chunk`, else why not. `custom_prompt_mode`: the pass was given a
// custom prompt, which loosens the length tests and skips the word tests.
std::optional<GuardReason> check_candidate(std::string_view chunk, std::string_view candidate,
                                           const LlmRequest& request, bool custom_prompt_mode);

// Cuts an already trimmed text into chunks: sentences (ended by a line feed, "!", ".", "?" or "…"),
// sentences over 700 characters cut at white space, pieces packed into chunks of at most 400 characters.
std::vector<std::string> split_for_llm(std::string_view text);

}  // namespace guard

namespace cleanup {

// Lower-cased with white-space runs collapsed to one space and the ends trimmed.
std::string normalize_for_compare(std::string_view text);

// The content words of `text`: lower-cased letters and digits of each word, words under four characters
// and filler words left out; repeats kept, in text order.
std::vector<std::string> word_list(std::string_view text);

}  // namespace cleanup

// Characters (Unicode scalar values) of UTF-8 text.
std::size_t char_count(std::string_view text);

}  // namespace murmelo::llm
