#include "text/dictionary.h"

namespace murmelo::text::dictionary {
namespace {

bool is_ascii_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A word boundary costs a pattern four Unicode lookarounds, and a large dictionary's start-up is spent
// compiling them. Beside a known character one lookaround says the same: before a word character the
// boundary is "no word character before it", before any other "a word character before it". Ignoring case,
// an ASCII character matches only ASCII characters of its kind or a letter (the Kelvin sign, the long s),
// so an ASCII edge decides the kind of the matched character; any other edge keeps the full boundary.
std::string_view boundary_before(char first) {
  if (static_cast<unsigned char>(first) >= 0x80) return "\\b";
  return is_ascii_word_byte(first) ? "(?<!\\w)" : "(?<=\\w)";
}

std::string_view boundary_after(char last) {
  if (static_cast<unsigned char>(last) >= 0x80) return "\\b";
  return is_ascii_word_byte(last) ? "(?!\\w)" : "(?=\\w)";
}

}  // namespace

core::Result<TextRules> build_dictionary(const std::vector<settings::DictionaryEntry>& entries) {
  TextRules rules;
  rules.reserve(entries.size());
  for (const settings::DictionaryEntry& entry : entries) {
    if (entry.pattern.empty()) continue;
    std::string expression;
    if (entry.word_boundary) expression = boundary_before(entry.pattern.front());
    expression += escape_literal(entry.pattern);
    if (entry.word_boundary) expression += boundary_after(entry.pattern.back());
    MURMELO_TRY_ASSIGN(core::Regex pattern, core::Regex::compile(expression, {.case_insensitive = true}));
    rules.push_back(TextRule{std::move(pattern), entry.replacement});
  }
  return rules;
}

std::string apply(const TextRules& rules, std::string_view text) {
  std::string out(text);
  for (const TextRule& rule : rules) out = rule.pattern.replace_all_template(out, rule.replacement);
  return out;
}

}  // namespace murmelo::text::dictionary
