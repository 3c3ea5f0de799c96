// Unicode text operations on UTF-8 strings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace murmelo::unicode {

// True for the characters with the Unicode White_Space property.
bool is_white_space(uint32_t cp);

// `text` without leading and trailing White_Space characters. Ill-formed UTF-8 is kept as it is.
std::string trim(std::string_view text);

}  // namespace murmelo::unicode
