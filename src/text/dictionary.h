// The user's dictionary: entries that replace what the speech engine tends to get wrong.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "settings/settings.h"
#include "text/text_rule.h"

namespace murmelo::text::dictionary {

// One rule per entry with a non-empty `pattern` (not trimmed), in list order: the pattern as a literal,
// between word boundaries when `word_boundary` is set. The first pattern the engine refuses fails the
// whole build with the engine's error.
core::Result<TextRules> build_dictionary(const std::vector<settings::DictionaryEntry>& entries);

// Each rule in order replaces every match in the output of the rules before it; the replacement is a
// template ("$$", "$0", "${name}").
std::string apply(const TextRules& rules, std::string_view text);

}  // namespace murmelo::text::dictionary
