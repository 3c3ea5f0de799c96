// UTF-8 for the whole program, in one place, on ICU's decoding macros: characters forwards and backwards,
// validation, the lossy form (one U+FFFD per maximal ill-formed subpart), encoding, cutting at a character
// boundary, and ASCII case folding.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace murmelo::core::utf8 {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// One character read from UTF-8 bytes.
struct Decoded {
  char32_t code_point = 0;  // U+FFFD when `valid` is false
  std::size_t length = 0;   // bytes taken: the character, or the maximal ill-formed subpart (at least 1)
  bool valid = false;
};

// The character that starts at byte `pos` (pos < text.size()).
Decoded next(std::string_view text, std::size_t pos);

// The character that ends just before byte `end` (0 < end <= text.size()).
Decoded previous(std::string_view text, std::size_t end);

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or code points above U+10FFFF).
bool is_valid(std::string_view text);

// The position of the byte at which reading `text` fails: a byte that cannot begin a character, or the byte
// that cannot continue the character begun before it (text.size() when the text ends inside a character).
// npos when `text` is well-formed.
std::size_t first_invalid(std::string_view text);

// `text` with every maximal ill-formed subpart replaced by one U+FFFD.
std::string lossy(std::string_view text);

// Appends `code_point` (a Unicode scalar value) as UTF-8.
void append(std::string& out, char32_t code_point);

// The longest prefix of `text` of at most `max_bytes` bytes that does not end inside a character.
std::string_view cut(std::string_view text, std::size_t max_bytes);

// ASCII letters folded to lower case; every other byte unchanged.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view text);

// Equal byte for byte once ASCII letters are folded (same length required).
bool ascii_equal_ignore_case(std::string_view a, std::string_view b);

}  // namespace murmelo::core::utf8
