// Byte-level UTF-8 helpers that need no Unicode tables.
#pragma once

#include <string>
#include <string_view>

namespace murmelo::utf8 {

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or code points above U+10FFFF).
bool is_valid(std::string_view text);

// `text` with every ill-formed sequence replaced by U+FFFD, as lossy conversions do.
std::string lossy(std::string_view text);

// ASCII letters folded to lower case; every other byte unchanged.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view text);

// Equal byte for byte once ASCII letters are folded (same length required).
bool ascii_equal_ignore_case(std::string_view a, std::string_view b);

}  // namespace murmelo::utf8
