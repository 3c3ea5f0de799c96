// The system prompt and user message sent to the model for a request, and the text helpers the guard
// shares with them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "llm/llm_backend.h"

namespace murmelo::llm {

// The built-in texts, byte for byte.
extern const std::string_view kCleanupPrompt;   // 876 bytes
extern const std::string_view kExamplesBlock;   // 394 bytes
extern const std::string_view kEditModePrompt;  // 313 bytes

// Characters of context that reach a clean-up prompt.
inline constexpr std::size_t kContextTailChars = 1500;

struct Prompt {
  std::string system;
  std::string user;
};

// The system prompt and user message for `request`, in clean-up or Edit Mode form.
Prompt build_prompt(const LlmRequest& request);

// `words` without repeats: two words are the same when their Unicode lower-case forms are equal; the
// first occurrence survives with its own spelling, in order.
std::vector<std::string> dedupe_words(const std::vector<std::string>& words);

// The last 1500 characters of `text`, or all of it.
std::string context_tail(std::string_view text);

// The prompt material of the request that a reply must not merely echo: the deduplicated spelling words
// joined by ", ", the context tail, the custom prompt; each only when present and not blank.
std::vector<std::string> scaffold_texts(const LlmRequest& request);

// True when `text` is empty once Unicode white space is trimmed.
bool is_blank(std::string_view text);

}  // namespace murmelo::llm
