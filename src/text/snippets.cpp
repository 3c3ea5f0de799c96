/*
 * Builds case-insensitive patterns that take in one neighbouring character on each side of a
 * trigger, then rewrites text with them. Since the neighbours belong to the match, the replacement
 * callback reads them back from the two ends of the match and puts them around the expansion. The
 * rules run in turn on one string, so a later rule can match inside text that an earlier expansion
 * inserted.
 */
#include "text/snippets.h"

#include "core/unicode.h"
#include "core/utf8.h"

namespace murmelo::text::snippets {
namespace {

bool is_trail_mark(uint32_t cp) {
  return cp == '.' || cp == ',' || cp == '!' || cp == '?' || cp == ';' || cp == ':';
}

// The first and the last character of `text`, when they are well-formed.
bool first_char(std::string_view text, uint32_t& cp, size_t& len) {
  if (text.empty()) return false;
  const core::utf8::Decoded d = core::utf8::next(text, 0);
  cp = d.code_point;
  len = d.length;
  return d.valid;
}

bool last_char(std::string_view text, uint32_t& cp, size_t& len) {
  if (text.empty()) return false;
  const core::utf8::Decoded d = core::utf8::previous(text, text.size());
  cp = d.code_point;
  len = d.length;
  return d.valid;
}

}  // namespace

core::Result<TextRules> build_snippets(const std::vector<settings::Snippet>& entries) {
  TextRules rules;
  for (const settings::Snippet& entry : entries) {
    const std::string trigger = core::unicode::trim(entry.trigger);
    if (trigger.empty()) continue;
    const std::string expression = "(?:^|\\s)" + escape_literal(trigger) + "(?:\\s|$|[\\.,!?;:])";
    MURMELO_TRY_ASSIGN(core::Regex pattern, core::Regex::compile(expression, {.case_insensitive = true}));
    rules.push_back(TextRule{std::move(pattern), entry.expansion});
  }
  return rules;
}

std::string expand(const TextRules& rules, std::string_view text) {
  std::string out(text);
  for (const TextRule& rule : rules) {
    out = rule.pattern.replace_all(out, [&rule](const core::Regex::Captures& caps, std::string& result) {
      const std::string_view whole = caps.whole();
      uint32_t cp = 0;
      size_t len = 0;
      // With the trigger "brb" and the expansion "be right back", the match " brb," gives " be
      // right back,": the space and the comma are copied over. At the start of the text the first
      // character is the "b" of the trigger itself, so nothing is copied in front.
      if (first_char(whole, cp, len) && core::unicode::is_white_space(cp))
        result.append(whole.substr(0, len));
      result.append(rule.replacement);
      if (last_char(whole, cp, len) && (core::unicode::is_white_space(cp) || is_trail_mark(cp))) {
        result.append(whole.substr(whole.size() - len));
      }
    });
  }
  return out;
}

}  // namespace murmelo::text::snippets
