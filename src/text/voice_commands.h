// Spoken editing commands: "scratch that", "delete last sentence", "new line", "comma"... turned into the
// edits and punctuation they stand for.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace murmelo::text::voice_commands {

// The transcript with its spoken commands carried out and its white space tidied, or nullopt when the
// utterance is to be dropped (it was cancelled, or nothing is left).
std::optional<std::string> apply(std::string_view text);

}  // namespace murmelo::text::voice_commands
