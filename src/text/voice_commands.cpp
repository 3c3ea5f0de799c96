/*
 * Runs a transcript through a fixed sequence of regular expressions: first the cancel test, then
 * the deletions, then the line breaks and punctuation, and last the white-space tidying. The
 * deletions come first so that they look for sentence ends and words in the text as it was spoken,
 * before spoken marks such as "period" have become characters. The patterns are compiled once and
 * shared by later calls.
 */
#include "text/voice_commands.h"

#include <cstdlib>

#include "core/panic.h"
#include "core/regex.h"
#include "core/unicode.h"

namespace murmelo::text::voice_commands {
namespace {

struct Patterns {
  core::Regex scratch_that;
  core::Regex delete_last_sentence;
  core::Regex delete_last_word;
  core::Regex new_paragraph;
  core::Regex new_line;
  core::Regex question_mark;
  core::Regex period;
  core::Regex comma;
};

core::Regex fixed(std::string_view pattern) {
  auto compiled = core::Regex::compile(pattern);
  if (!compiled) {
    // The patterns are constants: failing here is a fault of the program, not of the input.
    core::report_panic(
        core::PanicInfo{"voice command pattern does not compile: " + compiled.error().to_string()});
    std::abort();
  }
  return std::move(compiled).value();
}

// The static is initialised on the first call, which C++ makes thread-safe. The initialisers are
// positional, so their order must stay that of the fields in Patterns.
const Patterns& patterns() {
  static const Patterns p{
      fixed(R"((?i)\b(scratch|delete|forget|cancel)\s+that\b\.?$)"),
      fixed(R"((?i)\bdelete\s+(?:the\s+)?last\s+sentence\b\.?)"),
      fixed(R"((?i)\bdelete\s+(?:the\s+)?last\s+word\b\.?)"),
      fixed(R"((?i)\s*\bnew\s+paragraph\b\.?\s*)"),
      fixed(R"((?i)\s*\bnew\s+line\b\.?\s*)"),
      fixed(R"((?i)\s*\bquestion\s+mark\b\.?)"),
      fixed(R"((?i)\s*\bperiod\b\.?)"),
      fixed(R"((?i)\s*\bcomma\b\.?)"),
  };
  return p;
}

bool in_trim_set(uint32_t cp) { return cp == ',' || cp == '.' || core::unicode::is_white_space(cp); }
bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }

// Everything up to and including the last sentence end, or nothing.
std::string keep_through_last_sentence_end(std::string_view text) {
  const size_t end = text.find_last_of(".!?");
  return end == std::string_view::npos ? std::string() : std::string(text.substr(0, end + 1));
}

// Everything before the last white-space character, or nothing.
std::string keep_before_last_white_space(std::string_view text) {
  size_t last = std::string_view::npos;
  size_t pos = 0;
  while (pos < text.size()) {
    uint32_t cp = 0;
    const size_t len = core::unicode::decode_at(text, pos, cp);
    // An undecodable byte is stepped over singly; without this the position would stand still and
    // the loop would not end.
    if (len == 0) {
      ++pos;
      continue;
    }
    if (core::unicode::is_white_space(cp)) last = pos;
    pos += len;
  }
  return last == std::string_view::npos ? std::string() : std::string(text.substr(0, last));
}

// Each run of spaces and tabs becomes its first character; then the line is trimmed.
std::string tidy_line(std::string_view line) {
  std::string collapsed;
  collapsed.reserve(line.size());
  for (size_t i = 0; i < line.size(); ++i) {
    if (is_space_or_tab(line[i]) && i > 0 && is_space_or_tab(line[i - 1])) continue;
    collapsed += line[i];
  }
  return core::unicode::trim(collapsed);
}

// Tidies each line by itself and puts the newlines back, so the breaks inserted for "new line" and
// "new paragraph" survive the trimming, empty lines included.
std::string tidy_lines(std::string_view text) {
  std::string out;
  size_t start = 0;
  while (true) {
    const size_t nl = text.find('\n', start);
    out += tidy_line(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

}  // namespace

std::optional<std::string> apply(std::string_view input) {
  const Patterns& p = patterns();
  // Trimming lets the pattern's `$` meet the end of the command despite trailing white space. The
  // command has to come last: "no scratch that" drops the whole utterance, "scratch that idea"
  // does not.
  if (p.scratch_that.is_match(core::unicode::trim(input))) return std::nullopt;

  std::string text(input);
  if (p.delete_last_sentence.is_match(text)) {
    text = p.delete_last_sentence.replace_all_literal(text, "");
    // Stripping the trailing stop first makes a finished sentence count as the last one: "One.
    // Two. delete last sentence" becomes "One. Two", then "One.". With no earlier sentence end,
    // nothing is kept.
    text = keep_through_last_sentence_end(core::unicode::trim_end_if(text, in_trim_set));
  }
  if (p.delete_last_word.is_match(text)) {
    text = p.delete_last_word.replace_all_literal(text, "");
    // "send the big file delete last word" is trimmed to "send the big file" and cut at its last
    // space, giving "send the big". A lone word leaves an empty string.
    text = keep_before_last_white_space(core::unicode::trim_end_if(text, in_trim_set));
  }
  text = p.new_paragraph.replace_all_literal(text, "\n\n");
  text = p.new_line.replace_all_literal(text, "\n");
  text = p.question_mark.replace_all_literal(text, "?");
  text = p.period.replace_all_literal(text, ".");
  text = p.comma.replace_all_literal(text, ",");
  text = tidy_lines(text);

  // Commas and full stops at both ends go along with the white space, so "hello." returns as
  // "hello" while "hello?" keeps its mark. An utterance made up only of these characters is
  // dropped.
  const std::string_view trimmed = core::unicode::trim_if(text, in_trim_set);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace murmelo::text::voice_commands
