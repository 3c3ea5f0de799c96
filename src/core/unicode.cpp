/*
 * Classifies code points by ICU's property tables and rewrites whole strings through ICU's UTF-16
 * form. The trimmers step inward from the ends one decoded character at a time; those returning
 * views point into the caller's bytes, so such a result must not outlive its input. Lower-casing
 * and decomposition build new strings.
 */
#include "core/unicode.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "core/utf8.h"

namespace murmelo::core::unicode {
namespace {

// Decodes the well-formed code point that ends just before `end`; returns its length, 0 if ill-formed.
size_t last_code_point(std::string_view text, size_t end, uint32_t& cp) {
  const utf8::Decoded d = utf8::previous(text, end);
  // The decoder gives bad bytes a length of at least 1; 0 here tells the trimming loop to stop.
  if (!d.valid) return 0;
  cp = d.code_point;
  return d.length;
}

}  // namespace

size_t decode_at(std::string_view text, size_t pos, uint32_t& cp) {
  // Decoding needs a byte at `pos`, so the end of the text yields 0 as well.
  if (pos >= text.size()) return 0;
  const utf8::Decoded d = utf8::next(text, pos);
  if (!d.valid) return 0;
  cp = d.code_point;
  return d.length;
}

bool is_white_space(uint32_t cp) { return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE); }

bool is_alphanumeric(uint32_t cp) {
  const auto c = static_cast<UChar32>(cp);
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const int8_t type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string_view trim_end_if(std::string_view text, CodePointPredicate pred) {
  size_t end = text.size();
  while (end > 0) {
    uint32_t cp = 0;
    const size_t len = last_code_point(text, end, cp);
    if (len == 0 || !pred(cp)) break;
    // With white space as `pred`, the bytes 61 C2 A0 20 shrink from 4 to 3 to 1: U+00A0 goes as
    // one unit.
    end -= len;
  }
  return text.substr(0, end);
}

std::string_view trim_if(std::string_view text, CodePointPredicate pred) {
  size_t begin = 0;
  while (begin < text.size()) {
    uint32_t cp = 0;
    const size_t len = decode_at(text, begin, cp);
    if (len == 0 || !pred(cp)) break;
    begin += len;
  }
  return trim_end_if(text.substr(begin), pred);
}

std::string trim(std::string_view text) { return std::string(trim_if(text, is_white_space)); }

std::string to_lower(std::string_view text) {
  std::string out;
  // The root locale keeps the result independent of the user's language: "I" gives "i" even under
  // Turkish settings.
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::string nfkd(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFKDInstance(status);
  const icu::UnicodeString source =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  std::string out;
  // Without a normalizer the text comes back undecomposed, with ill-formed bytes already replaced.
  if (U_FAILURE(status) || normalizer == nullptr) return source.toUTF8String(out);
  const icu::UnicodeString decomposed = normalizer->normalize(source, status);
  return U_FAILURE(status) ? source.toUTF8String(out) : decomposed.toUTF8String(out);
}

}  // namespace murmelo::core::unicode
