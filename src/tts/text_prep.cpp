#include "tts/text_prep.h"

#include <algorithm>
#include <cstdint>

#include "core/unicode.h"
#include "core/utf8.h"

namespace murmelo::tts {
namespace {

// Emoticons, pictographs, transport and map symbols, alchemical symbols, geometric shapes extended,
// supplemental arrows C, supplemental symbols and pictographs, chess symbols, pictographs extended A,
// miscellaneous symbols, dingbats, and the regional indicators that spell flags.
constexpr std::array<std::pair<uint32_t, uint32_t>, 12> kEmojiRanges = {{
    {0x1F600, 0x1F64F},
    {0x1F300, 0x1F5FF},
    {0x1F680, 0x1F6FF},
    {0x1F700, 0x1F77F},
    {0x1F780, 0x1F7FF},
    {0x1F800, 0x1F8FF},
    {0x1F900, 0x1F9FF},
    {0x1FA00, 0x1FA6F},
    {0x1FA70, 0x1FAFF},
    {0x2600, 0x26FF},
    {0x2700, 0x27BF},
    {0x1F1E6, 0x1F1FF},
}};

bool is_emoji(uint32_t cp) {
  return std::any_of(kEmojiRanges.begin(), kEmojiRanges.end(),
                     [cp](const auto& r) { return cp >= r.first && cp <= r.second; });
}

// The replacement of one code point by the symbol tables: dashes, curly quotes, brackets, bars, slashes,
// hashes and arrows become plain characters or spaces; the copyright sign and the backslash go. Nothing a
// replacement writes is itself replaced again, so one pass gives what entry-by-entry replacement gives.
// Returns false when the code point stays as it is.
bool replace_symbol(uint32_t cp, std::string& out) {
  switch (cp) {
    case 0x2013:  // en dash
    case 0x2014:  // em dash
      out += '-';
      return true;
    case 0x201C:
    case 0x201D:
      out += '"';
      return true;
    case 0x2018:
    case 0x2019:
    case 0x60:  // grave accent
      out += '\'';
      return true;
    case '_':
    case '[':
    case ']':
    case '|':
    case '/':
    case '#':
    case 0x2192:  // rightwards arrow
    case 0x2190:  // leftwards arrow
      out += ' ';
      return true;
    case 0xA9:  // copyright sign
    case '\\':
      return true;
    default:
      return false;
  }
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  for (size_t hit = text.find(from); hit != std::string::npos; hit = text.find(from, pos)) {
    out.append(text, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  if (pos == 0) return;
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

// Any run of `quote` becomes a single one.
void squeeze(std::string& text, char quote) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == quote && !out.empty() && out.back() == quote) continue;
    out += c;
  }
  text = std::move(out);
}

// Emoji removed and the symbol tables applied, in one walk over the decomposed (well-formed) text.
std::string strip_symbols(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    uint32_t cp = 0;
    size_t len = core::unicode::decode_at(text, pos, cp);
    if (len == 0) {  // not reachable after decomposition, which replaces ill-formed bytes; kept as they are
      out += text[pos++];
      continue;
    }
    if (!is_emoji(cp) && !replace_symbol(cp, out)) out.append(text.substr(pos, len));
    pos += len;
  }
  return out;
}

// Every run of white space becomes one space.
std::string collapse_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_run = false;
  for (size_t pos = 0; pos < text.size();) {
    uint32_t cp = 0;
    const size_t len = core::unicode::decode_at(text, pos, cp);
    if (len != 0 && core::unicode::is_white_space(cp)) {
      if (!in_run) out += ' ';
      in_run = true;
      pos += len;
      continue;
    }
    in_run = false;
    const size_t take = len == 0 ? 1 : len;
    out.append(text.substr(pos, take));
    pos += take;
  }
  return out;
}

bool is_final_punctuation(uint32_t cp) {
  switch (cp) {
    case '.':
    case '!':
    case '?':
    case ';':
    case ':':
    case ',':
    case '\'':
    case '"':
    case 0x201C:
    case 0x201D:
    case 0x2018:
    case 0x2019:
    case ')':
    case ']':
    case '}':
    case 0x2026:  // ellipsis
    case 0x3002:  // ideographic full stop
    case 0x300D:
    case 0x300F:
    case 0x3011:
    case 0x3009:
    case 0x300B:
    case 0x203A:
    case 0xBB:
      return true;
    default:
      return false;
  }
}

bool ends_in_final_punctuation(std::string_view text) {
  if (text.empty()) return false;
  size_t start = text.size() - 1;
  while (start > 0 && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) --start;
  uint32_t cp = 0;
  return core::unicode::decode_at(text, start, cp) == text.size() - start && is_final_punctuation(cp);
}

}  // namespace

std::string tts_language_code(std::string_view code) {
  std::string normalized = core::utf8::ascii_lower(core::unicode::trim(code));
  for (std::string_view known : TTS_LANGUAGES) {
    if (normalized == known) return normalized;
  }
  return "na";
}

std::string preprocess_text(std::string_view text, std::string_view language) {
  std::string s = strip_symbols(core::unicode::nfkd(text));
  replace_all(s, "@", " at ");
  replace_all(s, "e.g.,", "for example, ");
  replace_all(s, "i.e.,", "that is, ");
  for (std::string_view mark : {",", ".", "!", "?", ";", ":", "'"}) {
    replace_all(s, std::string(" ") + std::string(mark), mark);
  }
  squeeze(s, '"');
  squeeze(s, '\'');
  s = core::unicode::trim(collapse_white_space(s));
  if (!s.empty() && !ends_in_final_punctuation(s)) s += '.';

  std::string tagged;
  tagged.reserve(s.size() + 2 * language.size() + 5);
  tagged.append("<").append(language).append(">").append(s).append("</").append(language).append(">");
  return tagged;
}

}  // namespace murmelo::tts
