// The user's snippets: short spoken triggers that expand into longer texts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "settings/settings.h"
#include "text/text_rule.h"

namespace murmelo::text::snippets {

// One rule per entry whose trimmed `trigger` is not empty, in list order. A trigger matches at the start of
// the text or after one white-space character, and before one white-space character, the end of the text
// or one of . , ! ? ; : — those neighbours are part of the match. The first pattern the engine refuses
// fails the whole build with the engine's error.
core::Result<TextRules> build_snippets(const std::vector<settings::Snippet>& entries);

// Each rule in order replaces every trigger by its expansion (inserted literally), keeping the white space
// before it and the white space or mark after it.
std::string expand(const TextRules& rules, std::string_view text);

}  // namespace murmelo::text::snippets
