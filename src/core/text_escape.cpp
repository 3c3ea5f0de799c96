/*
 * Builds a quoted, single-line form of a text by decoding it one code point at a time. Short
 * escapes are tried first, then the hidden ranges, and what remains is copied or, if ill-formed,
 * replaced.
 */
#include "core/text_escape.h"

#include <cstdint>

#include <fmt/format.h>

#include "core/utf8.h"

namespace murmelo::core {
namespace {

// Characters shown as escapes: controls, and the invisible format and separator characters that would
// otherwise hide in a message.
bool is_hidden(uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF ||
         (cp >= 0xFFF9 && cp <= 0xFFFB) || (cp >= 0xE0000 && cp <= 0xE007F);
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const utf8::Decoded d = utf8::next(text, i);
    const size_t start = i;
    i += d.length;
    switch (d.code_point) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case 0:
        out += "\\0";
        continue;
      default:
        break;
    }
    if (is_hidden(d.code_point)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(d.code_point));
    } else if (d.valid) {
      out.append(text, start, d.length);
    } else {
      utf8::append(out, utf8::kReplacementCharacter);
    }
  }
  out += '"';
  return out;
}

}  // namespace murmelo::core
