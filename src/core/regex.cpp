/*
 * Compiles patterns with PCRE2 after rewriting \w, \s and the word boundaries into Unicode
 * properties, then searches and replaces over UTF-8 text. The compiled code is shared and only
 * read, while the buffer a match writes to belongs to the thread, so `match_at` copies the offsets
 * out and a replacer may run another match. Searching and replacing both go through `match_at`,
 * which reports failures as no match. `Captures` gets a plain pointer to the code, so the code
 * must outlive it for lookups by name.
 */
#include "core/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdint>
#include <limits>

#include "core/utf8.h"

namespace murmelo::core {
namespace {

// The characters Unicode counts as word characters, as the inside of a character class.
constexpr std::string_view kWordClassBody = "\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}";
constexpr std::string_view kWhiteSpace = "\\p{White_Space}";
constexpr std::string_view kNotWhiteSpace = "\\P{White_Space}";

std::string word_class(bool negated) {
  return std::string(negated ? "[^" : "[") + std::string(kWordClassBody) + "]";
}

// Only lookarounds are used, so the result consumes nothing. In "ab cd" offset 2 has "b" before it
// and a space after, which meets the first alternative; offset 1 has letters on both sides and is
// no boundary. At either end of the text the negative lookaround holds, as no character is there.
std::string boundary(bool negated) {
  const std::string w = word_class(false);
  if (negated) return "(?:(?<=" + w + ")(?=" + w + ")|(?<!" + w + ")(?!" + w + "))";
  return "(?:(?<=" + w + ")(?!" + w + ")|(?<!" + w + ")(?=" + w + "))";
}

// Rewrites the perl classes and word boundaries into their Unicode forms; everything else is copied.
std::string translate(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  bool in_class = false;
  size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      const char n = p[i + 1];
      if (n == 'Q') {  // quoted run: copied untouched up to \E
        const size_t e = p.find("\\E", i + 2);
        const size_t stop = e == std::string_view::npos ? p.size() : e + 2;
        out.append(p.substr(i, stop - i));
        i = stop;
        continue;
      }
      if (in_class) {
        switch (n) {
          case 's':
            out += kWhiteSpace;
            break;
          case 'S':
            out += kNotWhiteSpace;
            break;
          case 'w':
            out += kWordClassBody;
            break;
          // \b is a backspace inside a class, and \W cannot be spelled as a list of further
          // members, so both stay as written.
          default:
            out.append(p.substr(i, 2));
        }
      } else {
        switch (n) {
          case 'b':
            out += boundary(false);
            break;
          case 'B':
            out += boundary(true);
            break;
          case 's':
            out += kWhiteSpace;
            break;
          case 'S':
            out += kNotWhiteSpace;
            break;
          case 'w':
            out += word_class(false);
            break;
          case 'W':
            out += word_class(true);
            break;
          default:
            out.append(p.substr(i, 2));
        }
      }
      // Both characters of an escape are taken together, so in \\b the second backslash cannot
      // start a new escape, and \[ opens no class.
      i += 2;
      continue;
    }
    if (!in_class && c == '[') {
      in_class = true;
      out += c;
      ++i;
      if (i < p.size() && p[i] == '^') out += p[i++];
      if (i < p.size() && p[i] == ']') out += p[i++];  // a ']' first in a class is literal
      continue;
    }
    // A POSIX name such as [:alpha:] is copied whole, or its "]" would end the class early and a
    // following \w would get the bracketed form.
    if (in_class && c == '[' && i + 1 < p.size() && p[i + 1] == ':') {
      const size_t e = p.find(":]", i + 2);
      if (e != std::string_view::npos) {
        out.append(p.substr(i, e + 2 - i));
        i = e + 2;
        continue;
      }
    }
    if (in_class && c == ']') in_class = false;
    out += c;
    ++i;
  }
  return out;
}

// Per-thread scratch space for matches, grown to the largest group count seen.
class MatchDataCache {
 public:
  ~MatchDataCache() {
    if (data_ != nullptr) pcre2_match_data_free(data_);
  }
  pcre2_match_data* get(uint32_t pairs) {
    if (pairs > pairs_) {
      if (data_ != nullptr) pcre2_match_data_free(data_);
      data_ = pcre2_match_data_create(pairs, nullptr);
      // After a failed allocation the size drops to 0, so the next call tries again.
      pairs_ = data_ != nullptr ? pairs : 0;
    }
    return data_;
  }

 private:
  pcre2_match_data* data_ = nullptr;
  uint32_t pairs_ = 0;
};

thread_local MatchDataCache match_data_cache;

// "${+5}" names group 5, as an unsigned parse does; digits that overflow name no group.
std::optional<size_t> group_number(std::string_view name) {
  if (!name.empty() && name.front() == '+') name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  size_t n = 0;
  for (const char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<size_t>(c - '0');
    // Tests n * 10 + digit against the limit without computing it. The returned maximum lies
    // beyond any span list, so `group` finds nothing and the reference expands to nothing.
    if (n > (std::numeric_limits<size_t>::max() - digit) / 10) return std::numeric_limits<size_t>::max();
    n = n * 10 + digit;
  }
  return n;
}

bool is_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

struct Regex::Code {
  explicit Code(pcre2_code* c) : code(c) {
    uint32_t count = 0;
    pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &count);
    groups = count;
  }
  ~Code() { pcre2_code_free(code); }
  Code(const Code&) = delete;
  Code& operator=(const Code&) = delete;

  pcre2_code* code;
  uint32_t groups = 0;
};

Result<Regex> Regex::compile(std::string_view pattern, RegexOptions options) {
  const std::string translated = translate(pattern);
  // UCP gives escapes left untranslated, such as \d, their Unicode meaning; DOLLAR_ENDONLY keeps $
  // from matching before a final newline; MATCH_INVALID_UTF lets text with broken UTF-8 be
  // searched instead of failing the match.
  uint32_t flags = PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | PCRE2_MATCH_INVALID_UTF;
  if (options.case_insensitive) flags |= PCRE2_CASELESS;
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(), flags,
                                   &error_code, &error_offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR buffer[256];
    pcre2_get_error_message(error_code, buffer, sizeof buffer);
    return Error(reinterpret_cast<const char*>(buffer));
  }
  // Without JIT support on this CPU the interpreter runs the same pattern.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  return Regex(std::make_shared<const Code>(code));
}

std::size_t Regex::group_count() const { return code_->groups; }

// `start` is passed on as an offset rather than by cutting the text, so lookbehinds and boundaries
// still see what precedes it.
bool Regex::match_at(std::string_view text, std::size_t start, std::vector<std::size_t>& spans) const {
  const uint32_t pairs = code_->groups + 1;
  pcre2_match_data* md = match_data_cache.get(pairs);
  if (md == nullptr) return false;
  const int rc =
      pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, 0, md, nullptr);
  // Anything but a match (including a resource limit) counts as no match: applying rules cannot fail.
  if (rc <= 0) return false;
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(md);
  // `rc` is one more than the highest group that took part; later groups keep npos. For (a)|(b) on
  // "a" it is 2 of 3 pairs, giving 0, 1, 0, 1, npos, npos.
  spans.assign(2 * static_cast<size_t>(pairs), std::string_view::npos);
  for (uint32_t i = 0; i < pairs && i < static_cast<uint32_t>(rc); ++i) {
    spans[2 * i] = ovector[2 * i];  // PCRE2_UNSET is npos
    spans[2 * i + 1] = ovector[2 * i + 1];
  }
  return true;
}

bool Regex::is_match(std::string_view text) const {
  std::vector<std::size_t> spans;
  return match_at(text, 0, spans);
}

std::optional<Regex::Captures> Regex::find(std::string_view text, std::size_t start) const {
  std::vector<std::size_t> spans;
  if (start > text.size() || !match_at(text, start, spans)) return std::nullopt;
  return Captures(code_.get(), text, std::move(spans));
}

std::string Regex::replace_all(std::string_view text, const Replacer& replacer) const {
  std::string out;
  size_t copied = 0;
  size_t pos = 0;
  std::optional<size_t> last_end;
  std::vector<std::size_t> spans;
  while (pos <= text.size() && match_at(text, pos, spans)) {
    const size_t s = spans[0];
    const size_t e = spans[1];
    // An empty match right where the last one ended is skipped, or the loop would never advance.
    // Replacing x* in "axb" by "-" gives "-a-b-": the empty match at 2, just after the "x", is
    // dropped.
    if (s == e && last_end == e) {
      if (s >= text.size()) break;
      // Steps over a whole character so the search does not resume inside one; the skipped bytes
      // still reach the output, as `copied` stays put.
      pos = s + utf8::next(text, s).length;
      continue;
    }
    out.append(text.substr(copied, s - copied));
    replacer(Captures(code_.get(), text, spans), out);
    copied = e;
    last_end = e;
    pos = e;
  }
  if (copied == 0 && !last_end) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

std::string Regex::replace_all_literal(std::string_view text, std::string_view replacement) const {
  return replace_all(text, [replacement](const Captures&, std::string& out) { out.append(replacement); });
}

std::string Regex::replace_all_template(std::string_view text, std::string_view replacement) const {
  if (replacement.find('$') == std::string_view::npos) return replace_all_literal(text, replacement);
  return replace_all(text, [replacement](const Captures& caps, std::string& out) {
    expand_template(caps, replacement, out);
  });
}

// A bare name runs as far as name bytes go, so "$1a" asks for a group called "1a", and "${1}a" is
// needed for group 1 followed by "a". Unknown or unset groups add nothing.
void Regex::expand_template(const Captures& caps, std::string_view r, std::string& out) {
  auto append_group = [&](std::string_view name) {
    const std::optional<size_t> number = group_number(name);
    const std::optional<std::string_view> g = number ? caps.group(*number) : caps.named(name);
    if (g) out.append(*g);
  };
  size_t i = 0;
  while (i < r.size()) {
    const size_t d = r.find('$', i);
    if (d == std::string_view::npos) {
      out.append(r.substr(i));
      break;
    }
    out.append(r.substr(i, d - i));
    if (d + 1 < r.size() && r[d + 1] == '$') {
      out += '$';
      i = d + 2;
      continue;
    }
    if (d + 1 < r.size() && r[d + 1] == '{') {
      const size_t close = r.find('}', d + 2);
      if (close != std::string_view::npos) {
        append_group(r.substr(d + 2, close - d - 2));
        i = close + 1;
      } else {
        // Without a closing brace only the "$" is emitted here and the rest is scanned again, so
        // "${1" comes out unchanged.
        out += '$';
        i = d + 1;
      }
      continue;
    }
    size_t j = d + 1;
    while (j < r.size() && is_name_byte(r[j])) ++j;
    if (j == d + 1) {
      out += '$';
      i = d + 1;
      continue;
    }
    append_group(r.substr(d + 1, j - d - 1));
    i = j;
  }
}

std::optional<std::string_view> Regex::Captures::group(std::size_t index) const {
  if (index >= spans_.size() / 2) return std::nullopt;
  const size_t s = spans_[2 * index];
  const size_t e = spans_[2 * index + 1];
  if (s == std::string_view::npos || e == std::string_view::npos || e < s) return std::nullopt;
  return text_.substr(s, e - s);
}

std::optional<std::string_view> Regex::Captures::named(std::string_view name) const {
  // The copy supplies the terminating zero PCRE2 expects, which a view need not have.
  const std::string key(name);
  const int number = pcre2_substring_number_from_name(code_->code, reinterpret_cast<PCRE2_SPTR>(key.c_str()));
  if (number < 0) return std::nullopt;
  return group(static_cast<size_t>(number));
}

}  // namespace murmelo::core
