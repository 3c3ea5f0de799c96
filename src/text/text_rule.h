// One compiled dictionary or snippet rule, and the literal escaping both builders use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/regex.h"

namespace murmelo::text {

struct TextRule {
  core::Regex pattern;      // case-insensitive, Unicode
  std::string replacement;  // copied from the settings entry unchanged
};

using TextRules = std::vector<TextRule>;

// `text` as a pattern that matches exactly that text: the eighteen characters \ . + * ? ( ) | [ ] { } ^ $
// # & - ~ get a backslash in front, every other character is copied.
std::string escape_literal(std::string_view text);

}  // namespace murmelo::text
