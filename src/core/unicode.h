// Unicode text operations on UTF-8 strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace murmelo::core::unicode {

// True for the characters with the Unicode White_Space property.
bool is_white_space(uint32_t cp);

// True for letters (the Alphabetic property) and numbers (general categories Nd, Nl and No).
bool is_alphanumeric(uint32_t cp);

// Full Unicode lower-casing (root locale). Ill-formed UTF-8 comes out with U+FFFD.
std::string to_lower(std::string_view text);

// The full compatibility decomposition (NFKD), with no recomposition. Ill-formed UTF-8 comes out with U+FFFD.
std::string nfkd(std::string_view text);

// `text` without leading and trailing White_Space characters. Ill-formed UTF-8 is kept as it is.
std::string trim(std::string_view text);

// `text` without the leading and trailing (or only the trailing) characters for which `pred` holds. Stops at
// ill-formed UTF-8.
using CodePointPredicate = bool (*)(uint32_t cp);
std::string_view trim_if(std::string_view text, CodePointPredicate pred);
std::string_view trim_end_if(std::string_view text, CodePointPredicate pred);

// Decodes the code point that starts at byte `pos`; returns its length in bytes, 0 when the bytes there are
// not well-formed UTF-8 (then `cp` is unspecified).
size_t decode_at(std::string_view text, size_t pos, uint32_t& cp);

}  // namespace murmelo::core::unicode
