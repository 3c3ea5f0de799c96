// Regular expressions over UTF-8 text (PCRE2 with UTF and Unicode properties, JIT-compiled where the CPU
// allows).
//
// The perl classes follow Unicode's own definitions rather than PCRE2's: a word character is a letter
// (Alphabetic), a mark, a decimal digit, connector punctuation or a joiner (ZWJ/ZWNJ), so "\b" does not
// split "café" written with a combining accent; "\s" is exactly the White_Space property. "$" matches only
// at the very end of the text. A compiled Regex is immutable and may be used from many threads at once;
// the scratch memory of a match comes from a per-thread cache.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace murmelo::core {

struct RegexOptions {
  bool case_insensitive = false;
};

class Regex {
 public:
  class Captures;

  // The error is PCRE2's message ("missing closing parenthesis", "regular expression is too large").
  static Result<Regex> compile(std::string_view pattern, RegexOptions options = {});

  bool is_match(std::string_view text) const;
  // The leftmost-first match starting at or after byte `start`; what lies before `start` is still seen by
  // lookbehinds and "\b".
  std::optional<Captures> find(std::string_view text, std::size_t start = 0) const;

  // Every non-overlapping match, left to right, replaced by what `replacer` appends to `out`. An empty match
  // right where the previous match ended is skipped.
  using Replacer = std::function<void(const Captures& caps, std::string& out)>;
  std::string replace_all(std::string_view text, const Replacer& replacer) const;
  // `replacement` inserted as it is.
  std::string replace_all_literal(std::string_view text, std::string_view replacement) const;
  // `replacement` expanded by `expand_template` for each match.
  std::string replace_all_template(std::string_view text, std::string_view replacement) const;

  // Expands a replacement template: "$$" is one dollar sign; "$name" (the longest run of ASCII letters,
  // digits and underscores) and "${name}" are the text of that group, by number when the name is all
  // digits, else by group name, and nothing when there is no such group or it did not take part; a dollar
  // sign followed by anything else is copied as it is.
  static void expand_template(const Captures& caps, std::string_view replacement, std::string& out);

  // Number of capture groups, the whole match not counted.
  std::size_t group_count() const;

 private:
  struct Code;
  explicit Regex(std::shared_ptr<const Code> code) : code_(std::move(code)) {}

  // The next match at or after `start`, as byte spans of every group; false when there is none.
  bool match_at(std::string_view text, std::size_t start, std::vector<std::size_t>& spans) const;

  std::shared_ptr<const Code> code_;
};

// The groups of one match; views into the searched text, valid as long as it is.
class Regex::Captures {
 public:
  std::string_view whole() const { return *group(0); }
  std::size_t start() const { return spans_[0]; }
  std::size_t end() const { return spans_[1]; }
  // Group `index` (0 is the whole match); nullopt when it does not exist or did not take part.
  std::optional<std::string_view> group(std::size_t index) const;
  std::optional<std::string_view> named(std::string_view name) const;

 private:
  friend class Regex;
  Captures(const Code* code, std::string_view text, std::vector<std::size_t> spans)
      : code_(code), text_(text), spans_(std::move(spans)) {}

  const Code* code_;  // kept alive by the Regex that made the match
  std::string_view text_;
  std::vector<std::size_t> spans_;  // start, end per group; npos for a group that did not take part
};

}  // namespace murmelo::core
