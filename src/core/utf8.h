// Byte-level UTF-8 helpers that need no Unicode tables.
#pragma once

#include <string>
#include <string_view>

namespace murmelo::utf8 {

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or code points above U+10FFFF).
bool is_valid(std::string_view text);

// `text` with every ill-formed sequence replaced by U+FFFD, as lossy conversions do.
std::string lossy(std::string_view text);

}  // namespace murmelo::utf8
