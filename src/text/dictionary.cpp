#include "text/dictionary.h"

namespace murmelo::text::dictionary {

core::Result<TextRules> build_dictionary(const std::vector<settings::DictionaryEntry>& entries) {
  TextRules rules;
  for (const settings::DictionaryEntry& entry : entries) {
    if (entry.pattern.empty()) continue;
    std::string expression = escape_literal(entry.pattern);
    if (entry.word_boundary) expression = "\\b" + expression + "\\b";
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
