/*
 * Puts a backslash before each byte found in a fixed ASCII set, so the bytes of multi-byte UTF-8
 * characters pass through unchanged.
 */
#include "text/text_rule.h"

namespace murmelo::text {

std::string escape_literal(std::string_view text) {
  constexpr std::string_view kMeta = "\\.+*?()|[]{}^$#&-~";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (kMeta.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace murmelo::text
