#include "core/text_escape.h"

#include <cstdint>

#include <fmt/format.h>

#include "core/utf8.h"

namespace murmelo {
namespace {

// Decodes the code point at text[i] of well-formed UTF-8 and advances i.
uint32_t next_code_point(std::string_view text, size_t& i) {
  const auto b0 = static_cast<uint8_t>(text[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  const int n = b0 >= 0xF0 ? 3 : b0 >= 0xE0 ? 2 : 1;
  uint32_t cp = b0 & (0x3F >> n);
  for (int k = 1; k <= n; ++k)
    cp = (cp << 6) | (static_cast<uint8_t>(text[i + static_cast<size_t>(k)]) & 0x3F);
  i += static_cast<size_t>(n) + 1;
  return cp;
}

// Characters shown as escapes: controls, and the invisible format and separator characters that would
// otherwise hide in a message.
bool is_hidden(uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF ||
         (cp >= 0xFFF9 && cp <= 0xFFFB) || (cp >= 0xE0000 && cp <= 0xE007F);
}

}  // namespace

std::string rust_debug_quoted(std::string_view raw) {
  const std::string text = utf8::is_valid(raw) ? std::string(raw) : utf8::lossy(raw);
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    const size_t start = i;
    const uint32_t cp = next_code_point(text, i);
    switch (cp) {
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
    if (is_hidden(cp)) {
      out += fmt::format("\\u{{{:x}}}", cp);
    } else {
      out.append(text, start, i - start);
    }
  }
  out += '"';
  return out;
}

}  // namespace murmelo
