#include "core/utf8.h"

#include <unicode/utf8.h>

#include <cstdint>

namespace murmelo::core::utf8 {
namespace {

const uint8_t* bytes_of(std::string_view text) { return reinterpret_cast<const uint8_t*>(text.data()); }

// ICU indexes with 32-bit integers: longer texts are read in windows, which never split a character
// because a character is at most four bytes and each window looks at most four bytes ahead or behind.
constexpr std::size_t kWindow = 4;

}  // namespace

Decoded next(std::string_view text, std::size_t pos) {
  const std::string_view window = text.substr(pos, kWindow);
  int32_t i = 0;
  UChar32 c = 0;
  U8_NEXT(bytes_of(window), i, static_cast<int32_t>(window.size()), c);
  Decoded d;
  d.length = static_cast<std::size_t>(i);
  d.valid = c >= 0;
  d.code_point = d.valid ? static_cast<char32_t>(c) : kReplacementCharacter;
  return d;
}

Decoded previous(std::string_view text, std::size_t end) {
  const std::size_t start = end > kWindow ? end - kWindow : 0;
  const std::string_view window = text.substr(start, end - start);
  auto i = static_cast<int32_t>(window.size());
  UChar32 c = 0;
  U8_PREV(bytes_of(window), 0, i, c);
  Decoded d;
  d.length = window.size() - static_cast<std::size_t>(i);
  d.valid = c >= 0;
  d.code_point = d.valid ? static_cast<char32_t>(c) : kReplacementCharacter;
  return d;
}

std::size_t first_invalid(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = next(text, i);
    if (d.valid) {
      i += d.length;
      continue;
    }
    // A lead byte that began a character which the next byte (or the end) cannot continue points at that
    // byte; a byte that can begin nothing points at itself.
    const auto lead = static_cast<uint8_t>(text[i]);
    const bool began = lead >= 0xC2 && lead <= 0xF4;
    return began ? i + d.length : i;
  }
  return std::string_view::npos;
}

bool is_valid(std::string_view text) { return first_invalid(text) == std::string_view::npos; }

std::string lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = next(text, i);
    if (d.valid) {
      out.append(text.substr(i, d.length));
    } else {
      append(out, kReplacementCharacter);
    }
    i += d.length;
  }
  return out;
}

void append(std::string& out, char32_t code_point) {
  uint8_t buffer[U8_MAX_LENGTH];
  int32_t length = 0;
  U8_APPEND_UNSAFE(buffer, length, static_cast<UChar32>(code_point));
  out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

std::string_view cut(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = 0;
  while (end < text.size()) {
    const std::size_t length = next(text, end).length;
    if (end + length > max_bytes) break;
    end += length;
  }
  return text.substr(0, end);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_equal_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace murmelo::core::utf8
