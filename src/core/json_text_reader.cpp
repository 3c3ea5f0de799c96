/*
 * Reads JSON by descending through the text with a single byte cursor, converting values as they
 * are reached instead of building a tree first. A typed read skips whitespace, looks at the next
 * byte and either parses the expected form or lets invalid_type_here describe what stands there.
 * Containers and records call back into the caller, which reads the nested value through the same
 * reader and cursor. The first failure is kept and later ones are dropped, so a false result has
 * to travel outward at once. Some failures are stored without a position, which the enclosing
 * container fills in after trying to consume its closing bracket. A caller ends with finish, which
 * refuses text after the top-level value.
 */
#include "core/json_text_reader.h"

#include <locale.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "core/utf8.h"

namespace murmelo::core::json_strict {
namespace {

bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

// Both letter cases count as digits. The -1 lets decode_hex_escape put its error on the exact byte
// that is not hexadecimal.
int hex_value(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The nearest float to a JSON number literal, correctly rounded whatever the process's locale.
float nearest_f32(std::string_view literal) {
  // Created on the first call and kept for the life of the process, so later calls share it. It
  // fixes the decimal point as '.', which a process-wide locale could otherwise change.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  // The view points into the middle of the JSON text and has no terminating zero, which strtof_l
  // needs, so the literal is copied.
  const std::string text(literal);
  return strtof_l(text.c_str(), nullptr, c_locale);
}

// The double a JSON number literal denotes, correctly rounded; nullopt when it overflows.
std::optional<double> literal_to_double(std::string_view lit) {
  // The sign is set aside so that the digit scan below sees only the number's body. It is put back
  // on the way out, which also keeps the sign of a negative zero.
  const bool negative = !lit.empty() && lit.front() == '-';
  std::string_view body = negative ? lit.substr(1) : lit;
  double v = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  (void)ptr;
  if (ec == std::errc::result_out_of_range) {
    // Out of range either way: decide between overflow and underflow by the decimal order of the first
    // significant digit.
    long order = 0;
    // `order` places the first significant digit: 123.4 gives 3, 0.5 gives 0 and 0.001 gives -2.
    // The number then equals a fraction from 0.1 up to 1, times ten to that power.
    bool seen_point = false, seen_nonzero = false;
    size_t k = 0;
    for (; k < body.size() && body[k] != 'e' && body[k] != 'E'; ++k) {
      const char c = body[k];
      if (c == '.') {
        seen_point = true;
        continue;
      }
      if (!seen_nonzero) {
        if (c != '0') {
          seen_nonzero = true;
          if (!seen_point) ++order;
        } else if (seen_point) {
          --order;
        }
      } else if (!seen_point) {
        ++order;
      }
    }
    // With only zeros in the mantissa the value is zero whatever the exponent, so the exponent is
    // not consulted.
    if (!seen_nonzero) return negative ? -0.0 : 0.0;
    long exp = 0;
    if (k < body.size()) {
      std::string_view e = body.substr(k + 1);
      bool exp_negative = false;
      if (!e.empty() && (e.front() == '+' || e.front() == '-')) {
        exp_negative = e.front() == '-';
        e.remove_prefix(1);
      }
      // The exponent stops growing at one billion, however many digits follow. parse_number lets a
      // negative exponent beyond 32 bits through to this point, so long runs of digits do arrive
      // here.
      for (char c : e) {
        exp = std::min<long>(exp * 10 + (c - '0'), 1'000'000'000L);
      }
      if (exp_negative) exp = -exp;
    }
    // The value is already known to be out of range, so the sign of the sum is enough. 1e400 gives
    // 1 + 400 = 401 and counts as overflow; 1e-400 gives 1 - 400 = -399 and becomes zero.
    if (order + exp > 0) return std::nullopt;
    return negative ? -0.0 : 0.0;
  }
  return negative ? -v : v;
}

}  // namespace

// The position is worked out only when the text is asked for, by counting from the start. A
// failure that has no position yet uses the current cursor. Columns count bytes, so a two-byte
// character advances the column by two.
std::string TextReader::error_text() const {
  if (!err_) return {};
  const bool at_byte = err_->at_byte && err_->index && *err_->index < s_.size();
  // Lines and columns count the bytes before the position; an offending byte is then counted itself, on
  // its own line even when it is a line feed.
  const size_t end = at_byte ? *err_->index : std::min(err_->index.value_or(i_), s_.size());
  size_t line = 1, column = 0;
  for (size_t k = 0; k < end; ++k) {
    if (s_[k] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  if (at_byte) ++column;
  return fmt::format("{} at line {} column {}", err_->message, line, column);
}

std::optional<uint8_t> TextReader::peek() const {
  if (i_ >= s_.size()) return std::nullopt;
  return static_cast<uint8_t>(s_[i_]);
}

// Only the four whitespace bytes of JSON are skipped. The cursor stays behind them even if the
// caller then refuses the next byte, so peek or fail_peek can be used directly afterwards.
std::optional<uint8_t> TextReader::peek_ws() {
  while (i_ < s_.size()) {
    const char c = s_[i_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
    ++i_;
  }
  return peek();
}

// The caller has already eaten the first letter. A byte is consumed before it is compared, so for
// `nul]` the error falls on the bracket. What follows the word is not checked here: in `nullx` the
// x is left for whoever reads next.
bool TextReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (i_ >= s_.size()) return fail_here("EOF while parsing a value");
    const char c = s_[i_++];
    if (c != expected) return fail_last("expected ident");
  }
  return true;
}

// The subtraction relies on the cursor never passing the end of the text. With fewer than four
// bytes left the cursor jumps to the end, so the error is the end of the text even if a closing
// quote is among those bytes.
bool TextReader::decode_hex_escape(uint16_t& out) {
  if (s_.size() - i_ < 4) {
    i_ = s_.size();
    return fail_here("EOF while parsing a string");
  }
  uint16_t v = 0;
  for (int k = 0; k < 4; ++k) {
    const int h = hex_value(static_cast<uint8_t>(s_[i_]));
    if (h < 0) return fail_at("invalid escape", i_);  // the first byte that is not a hex digit
    // Each digit shifts the earlier ones up by four bits: 00e9 goes through 0, 0, 0xE and ends as
    // 0xE9.
    v = static_cast<uint16_t>((v << 4) | h);
    ++i_;
  }
  out = v;
  return true;
}

bool TextReader::parse_escape(std::string& out) {
  if (i_ >= s_.size()) return fail_here("EOF while parsing a string");
  const char ch = s_[i_++];
  switch (ch) {
    case '"':
      out += '"';
      return true;
    case '\\':
      out += '\\';
      return true;
    case '/':
      out += '/';
      return true;
    case 'b':
      out += '\b';
      return true;
    case 'f':
      out += '\f';
      return true;
    case 'n':
      out += '\n';
      return true;
    case 'r':
      out += '\r';
      return true;
    case 't':
      out += '\t';
      return true;
    case 'u':
      break;
    default:
      return fail_last("invalid escape");
  }
  uint16_t n = 0;
  if (!decode_hex_escape(n)) return false;
  // The four digits are already consumed, so the error points at the last of them.
  if (n >= 0xDC00 && n <= 0xDFFF) return fail_last("lone leading surrogate in hex escape");
  if (n < 0xD800 || n > 0xDBFF) {
    utf8::append(out, n);
    return true;
  }
  // A leading surrogate must be followed by an escaped trailing one.
  if (i_ >= s_.size()) return fail_here("EOF while parsing a string");
  // The unexpected byte is stepped over first because fail_last reports the byte before the
  // cursor.
  if (s_[i_] != '\\') {
    ++i_;
    return fail_last("unexpected end of hex escape");
  }
  ++i_;
  if (i_ >= s_.size()) return fail_here("EOF while parsing a string");
  if (s_[i_] != 'u') {
    ++i_;
    return fail_last("unexpected end of hex escape");
  }
  ++i_;
  uint16_t n2 = 0;
  if (!decode_hex_escape(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_last("lone leading surrogate in hex escape");
  // D83D and DE00 leave 0x3D and 0x200. The first shifted by ten bits is 0xF400, the sum is
  // 0xF600, and adding 0x10000 gives the code point 0x1F600.
  utf8::append(out,
               ((static_cast<char32_t>(n - 0xD800) << 10) | static_cast<char32_t>(n2 - 0xDC00)) + 0x10000);
  return true;
}

bool TextReader::check_utf8(size_t start) {
  // The offset found is relative to the substring, so `start` is added to turn it into a position
  // in the text. Where the fault is at the very end this returns true, and scan_plain reports the
  // end of the text.
  const size_t bad = utf8::first_invalid(s_.substr(start, i_ - start));
  if (bad == std::string_view::npos) return true;
  // A character cut off by the end of the text is the end's error, not the character's.
  if (start + bad >= s_.size()) return true;
  return fail_at("invalid unicode code point", start + bad);
}

bool TextReader::eat_digits() {
  bool any = false;
  while (auto d = peek()) {
    if (!is_digit(*d)) break;
    eat();
    any = true;
  }
  return any;
}

// On success the cursor is on an existing byte that is a quote, a backslash or a control
// character. Both string readers index that byte without a bounds check. UTF-8 is checked before
// the end of the text, so a bad byte in an unterminated string is what gets reported.
bool TextReader::scan_plain(size_t start) {
  while (i_ < s_.size()) {
    const auto c = static_cast<uint8_t>(s_[i_]);
    if (c == '"' || c == '\\' || c < 0x20) break;
    ++i_;
  }
  if (!check_utf8(start)) return false;
  if (i_ >= s_.size()) return fail_here("EOF while parsing a string");
  return true;
}

// Starts just behind the opening quote. `start` marks the first byte not yet copied, so plain runs
// are appended whole and escapes are decoded between them: for a\nb the run a, a line feed and the
// run b are appended. On failure `out` may hold the part read so far.
bool TextReader::parse_str(std::string& out) {
  out.clear();
  size_t start = i_;
  for (;;) {
    if (!scan_plain(start)) return false;
    const char c = s_[i_];
    if (c == '"') {
      out.append(s_.substr(start, i_ - start));
      ++i_;
      return true;
    }
    if (c == '\\') {
      out.append(s_.substr(start, i_ - start));
      ++i_;
      if (!parse_escape(out)) return false;
      start = i_;
      continue;
    }
    // scan_plain stops at three kinds of byte and two are handled above, so this one is a control
    // character.
    ++i_;
    return fail_last("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

// Follows the same path as parse_str but writes nothing, so an ignored string needs no buffer.
bool TextReader::ignore_str() {
  for (;;) {
    const size_t start = i_;
    // Skipped text must be UTF-8 all the same: the file is refused as a whole.
    if (!scan_plain(start)) return false;
    const char c = s_[i_];
    if (c == '"') {
      ++i_;
      return true;
    }
    if (c == '\\') {
      ++i_;
      if (i_ >= s_.size()) return fail_here("EOF while parsing a string");
      const char e = s_[i_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          break;
        case 'u': {
          // Skipped text is never decoded, so surrogate pairing is not checked here.
          uint16_t unused = 0;
          if (!decode_hex_escape(unused)) return false;
          break;
        }
        default:
          return fail_last("invalid escape");
      }
      continue;
    }
    ++i_;
    return fail_last("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

// Checks the grammar first and fills `out` only once the literal is complete. The caller must have
// seen a byte at the cursor, since it is indexed without a check, and must pass a fresh Number,
// because `magnitude` is left unset for an oversized integer.
bool TextReader::parse_number(Number& out) {
  const size_t start = i_;
  bool positive = true;
  if (s_[i_] == '-') {
    ++i_;
    positive = false;
  }
  if (i_ >= s_.size()) return fail_here("EOF while parsing a value");
  const auto first = static_cast<uint8_t>(s_[i_++]);
  uint64_t significand = 0;
  bool overflow = false;
  if (first == '0') {
    // A zero may not be followed by another digit, so 01 is refused at the 1.
    if (auto p = peek(); p && is_digit(*p)) return fail_peek("invalid number");
  } else if (first >= '1' && first <= '9') {
    significand = first - '0';
    while (auto p = peek()) {
      if (!is_digit(*p)) break;
      const uint64_t digit = *p - '0';
      // Tested before multiplying, so the product cannot wrap. With 1844674407370955161 so far, a
      // next digit of 5 reaches exactly the 64-bit maximum and is kept, while 6 sets `overflow`.
      // Later digits are still consumed so that `text` covers the whole literal.
      if (!overflow && significand > (std::numeric_limits<uint64_t>::max() - digit) / 10) overflow = true;
      if (!overflow) significand = significand * 10 + digit;
      eat();
    }
  } else {
    return fail_last("invalid number");
  }
  bool is_float = false;
  if (auto p = peek(); p && *p == '.') {
    is_float = true;
    eat();
    if (!eat_digits()) return peek() ? fail_peek("invalid number") : fail_peek("EOF while parsing a value");
  }
  if (auto p = peek(); p && (*p == 'e' || *p == 'E')) {
    is_float = true;
    // Taken before the exponent is read, so the zero test below looks at the mantissa's digits
    // alone.
    const std::string_view mantissa = s_.substr(start, i_ - start);
    eat();
    bool exp_positive = true;
    if (auto sign = peek(); sign && (*sign == '+' || *sign == '-')) {
      exp_positive = *sign == '+';
      eat();
    }
    if (i_ >= s_.size()) return fail_here("EOF while parsing a value");
    const auto first_digit = static_cast<uint8_t>(s_[i_++]);
    if (!is_digit(first_digit)) return fail_last("invalid number");
    // The exponent is accumulated in 32 bits. Once it no longer fits, a non-zero number with a positive
    // exponent is refused at that digit; anything else reads as zero after the remaining digits.
    constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
    int32_t exp = first_digit - '0';
    bool exp_overflow = false;
    while (auto d = peek()) {
      if (!is_digit(*d)) break;
      eat();
      const int32_t digit = *d - '0';
      if (exp_overflow) continue;
      // The limit is 2147483647: after 214748364 a digit of 7 still fits and an 8 does not.
      if (exp >= kMax / 10 && (exp > kMax / 10 || digit > kMax % 10)) {
        const bool zero = mantissa.find_first_of("123456789") == std::string_view::npos;
        if (!zero && exp_positive) return fail_last("number out of range");
        exp_overflow = true;
        continue;
      }
      exp = exp * 10 + digit;
    }
  }
  out.text = s_.substr(start, i_ - start);
  out.negative = !positive;
  if (is_float) {
    auto v = literal_to_double(out.text);
    // An exponent that fits 32 bits can still be too large for a double, as in 1e400. This error
    // stands after the whole literal, not at one of its digits.
    if (!v) return fail_here("number out of range");
    out.kind = Number::Kind::kFloat;
    out.f = *v;
    return true;
  }
  // An integer literal stays an integer whatever its size: -0 is zero, and one too large for 64 bits is
  // an integer out of the range of the field, not a float.
  out.kind = Number::Kind::kInteger;
  // An empty `magnitude` is how read_integer and describe_number learn that the integer needs more
  // than 64 bits.
  if (!overflow) out.magnitude = significand;
  return true;
}

// Checks the form only and computes no value, so 1e999 passes under an ignored key although
// parse_number refuses it.
bool TextReader::ignore_number() {
  if (s_[i_] == '-') ++i_;
  // Zero stands in for a missing byte. `took_first` tells the end of the text from a real byte,
  // which decides whether the error is placed at a byte or behind the last one.
  const uint8_t first = i_ < s_.size() ? static_cast<uint8_t>(s_[i_]) : 0;
  const bool took_first = i_ < s_.size();
  if (took_first) ++i_;
  if (first == '0') {
    if (auto p = peek(); p && is_digit(*p)) return fail_peek("invalid number");
  } else if (first >= '1' && first <= '9') {
    eat_digits();
  } else {
    return took_first ? fail_last("invalid number") : fail_here("invalid number");
  }
  if (auto p = peek(); p && *p == '.') {
    eat();
    if (!eat_digits()) return fail_peek("invalid number");
  }
  if (auto p = peek(); p && (*p == 'e' || *p == 'E')) {
    eat();
    if (auto sign = peek(); sign && (*sign == '+' || *sign == '-')) eat();
    const uint8_t d = i_ < s_.size() ? static_cast<uint8_t>(s_[i_]) : 0;
    const bool took_digit = i_ < s_.size();
    if (took_digit) ++i_;
    if (!is_digit(d)) return took_digit ? fail_last("invalid number") : fail_here("invalid number");
    while (auto more = peek()) {
      if (!is_digit(*more)) break;
      eat();
    }
  }
  return true;
}

// Ends in false on all paths, so callers can return its result directly. A scalar is consumed in
// full, which puts the error behind it: true where a u32 is wanted is reported after the e. Arrays
// and objects are not entered, so their error stands before the bracket. A malformed scalar
// reports its own syntax error instead of a type error.
bool TextReader::invalid_type_here(std::string_view expecting) {
  const uint8_t c = peek().value_or(0);
  std::string found;
  switch (c) {
    case 'n':
      eat();
      if (!parse_ident("ull")) return false;
      found = "null";
      break;
    case 't':
      eat();
      if (!parse_ident("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      eat();
      if (!parse_ident("alse")) return false;
      found = "boolean `false`";
      break;
    case '"': {
      eat();
      std::string s;
      if (!parse_str(s)) return false;
      found = describe_string(s);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      if (c == '-' || is_digit(c)) {
        Number n;
        if (!parse_number(n)) return false;
        found = describe_number(n);
        break;
      }
      return fail_peek("expected value");
  }
  fail(invalid_type(found, expecting));
  return fix_position();
}

// Comparing an empty `magnitude` with zero is false, so an integer beyond 64 bits falls through to
// the literal's own text and keeps all its digits.
std::string TextReader::describe_number(const Number& n) {
  if (n.kind == Number::Kind::kFloat) return describe_float(n.f);
  if (n.magnitude == 0u) return describe_integer(uint64_t{0});  // -0 included
  return fmt::format("integer `{}`", n.text);
}

bool TextReader::read_number(Number& out, std::string_view expecting) {
  auto p = peek_ws();
  if (!p) return fail_peek("EOF while parsing a value");
  if (*p == '-' || is_digit(*p)) return parse_number(out);
  return invalid_type_here(expecting);
}

template <class Int>
bool TextReader::read_integer(Int& out, std::string_view expecting) {
  Number n;
  if (!read_number(n, expecting)) return false;
  // The way the number is written decides, not its value: 1.0 is refused for an integer field as a
  // floating point.
  if (n.kind == Number::Kind::kFloat) {
    fail(invalid_type(describe_float(n.f), expecting));
    return fix_position();
  }
  // A negative zero is zero for every type; the most negative value of a signed type has a magnitude one
  // past its largest.
  const uint64_t largest = static_cast<uint64_t>(std::numeric_limits<Int>::max());
  const bool negative = n.negative && n.magnitude != 0u;
  // For int32_t the limit is 2147483647, or 2147483648 with a minus sign, so -2147483648 passes.
  // For an unsigned type a negative number gets the limit 0, which its non-zero magnitude exceeds.
  const uint64_t limit = negative ? (std::is_signed_v<Int> ? largest + 1 : 0) : largest;
  // A literal beyond 64 bits has no magnitude and goes on to the invalid value message. The
  // conversion through int64_t keeps all 64 bits, so the largest uint64_t comes out unchanged.
  if (n.magnitude && *n.magnitude <= limit) {
    // Negating in unsigned arithmetic reaches the most negative value without overflow.
    out = static_cast<Int>(static_cast<int64_t>(negative ? 0 - *n.magnitude : *n.magnitude));
    return true;
  }
  fail(invalid_value(describe_number(n), expecting));
  return fix_position();
}

bool TextReader::read_u32(uint32_t& out) { return read_integer(out, "u32"); }
bool TextReader::read_i32(int32_t& out) { return read_integer(out, "i32"); }
bool TextReader::read_u64(uint64_t& out) { return read_integer(out, "u64"); }
bool TextReader::read_i64(int64_t& out) { return read_integer(out, "i64"); }

// parse_number runs first and refuses a fractional or exponent literal that overflows a double. So
// 1e400 is an error, while 1e39 is accepted and becomes infinity. Integer literals are accepted
// too, since only the text is used.
bool TextReader::read_f32(float& out) {
  Number n;
  if (!read_number(n, "f32")) return false;
  // The nearest 32-bit float to the decimal text itself: going through a double first would round twice.
  // Past the largest float the value is infinite, below the smallest it is zero, as the text's sign says.
  out = nearest_f32(n.text);
  return true;
}

bool TextReader::read_bool(bool& out) {
  auto p = peek_ws();
  if (!p) return fail_peek("EOF while parsing a value");
  if (*p == 't') {
    eat();
    if (!parse_ident("rue")) return false;
    out = true;
    return true;
  }
  if (*p == 'f') {
    eat();
    if (!parse_ident("alse")) return false;
    out = false;
    return true;
  }
  return invalid_type_here("a boolean");
}

bool TextReader::read_string(std::string& out, std::string_view expecting) {
  auto p = peek_ws();
  if (!p) return fail_peek("EOF while parsing a value");
  if (*p == '"') {
    eat();
    return parse_str(out);
  }
  return invalid_type_here(expecting);
}

bool TextReader::read_optional_string(std::optional<std::string>& out) {
  if (auto p = peek_ws(); p && *p == 'n') {
    eat();
    if (!parse_ident("ull")) return false;
    out.reset();
    return true;
  }
  // Read into a local first, so `out` keeps its old value when the string is refused. An empty
  // text also comes this way and gets read_string's end error.
  std::string s;
  if (!read_string(s)) return false;
  out = std::move(s);
  return true;
}

// `index` is written as soon as the name matches. In the object form the rest can still fail
// afterwards, so it means something only when the call returns true.
bool TextReader::read_enum(std::span<const std::string_view> names, size_t& index) {
  auto match = [&](const std::string& name) {
    for (size_t k = 0; k < names.size(); ++k) {
      if (names[k] == name) {
        index = k;
        return true;
      }
    }
    fail(unknown_variant(name, names));
    // Places the error right behind the name's closing quote, before the colon or anything after
    // it is examined.
    return fix_position();
  };
  auto p = peek_ws();
  if (!p) return fail_peek("EOF while parsing a value");
  if (*p == '"') {
    eat();
    std::string name;
    if (!parse_str(name)) return false;
    return match(name);
  }
  if (*p != '{') return fail_peek("expected value");
  eat();
  std::string name;
  if (!read_string(name, "variant identifier") || !match(name) || !parse_colon()) return false;
  auto unit = peek_ws();
  if (!unit) return fail_peek("EOF while parsing a value");
  if (*unit == 'n') {
    eat();
    if (!parse_ident("ull")) return false;
  } else {
    return invalid_type_here("unit");
  }
  auto close = peek_ws();
  if (!close) return fail_here("EOF while parsing an object");
  // One member is the limit, so a comma after the null is refused as well. The position is behind
  // the bytes read so far, not on the offending byte.
  if (*close != '}') return fail_here("expected value");
  eat();
  return true;
}

// Also called after a failure, where moving the cursor is what matters because the first error is
// kept. A record array with two keys given [1,2,3] arrives here at the second comma and fails at
// the 3 with "trailing characters"; [1,2,] gives "trailing comma".
bool TextReader::end_seq() {
  auto p = peek_ws();
  if (!p) return fail_peek("EOF while parsing a list");
  if (*p == ']') {
    eat();
    return true;
  }
  if (*p == ',') {
    eat();
    auto q = peek_ws();
    return fail_peek(q && *q == ']' ? "trailing comma" : "trailing characters");
  }
  return fail_peek("trailing characters");
}

// When next_key has reported no further member, the cursor already stands on the closing brace.
bool TextReader::end_map() {
  auto p = peek_ws();
  if (!p) return fail_peek("EOF while parsing an object");
  if (*p == '}') {
    eat();
    return true;
  }
  return fail_peek(*p == ',' ? "trailing comma" : "trailing characters");
}

// The closing bracket is seen but not consumed; that is left to end_seq or end_map. `first` is
// true until one item has been announced, so a comma in [,1] is not taken as a separator and is
// refused by the element's own read.
bool TextReader::next_item(char close, bool& first, bool& more) {
  const bool list = close == ']';
  auto q = peek_ws();
  more = false;
  if (q && *q == close) return true;
  if (q && *q == ',' && !first) {
    eat();
    q = peek_ws();
  } else if (q && !first) {
    return fail_peek(list ? "expected `,` or `]`" : "expected `,` or `}`");
  } else if (!q) {
    return fail_peek(list ? "EOF while parsing a list" : "EOF while parsing an object");
  }
  first = false;
  if (!q) return fail_peek("EOF while parsing a value");
  if (*q == close) return fail_peek("trailing comma");
  more = true;
  return true;
}

bool TextReader::next_element(bool& first, bool& more) { return next_item(']', first, more); }

bool TextReader::next_key(bool& first, bool& more, std::string& key) {
  // At the end of the object next_item succeeds with `more` false, and !failed() turns that into
  // true. A real failure gives false.
  if (!next_item('}', first, more) || !more) return !failed();
  if (peek() != '"') return fail_peek("key must be a string");
  eat();
  return parse_str(key);
}

bool TextReader::parse_colon() {
  auto colon = peek_ws();
  if (!colon) return fail_peek("EOF while parsing an object");
  if (*colon != ':') return fail_peek("expected `:`");
  eat();
  return true;
}

bool TextReader::read_seq(const std::function<bool()>& element) {
  auto p = peek_ws();
  if (!p) return fail_peek("EOF while parsing a value");
  if (*p != '[') return invalid_type_here("a sequence");
  eat();
  bool ok = true;
  for (bool first = true, more = true; ok && more;) {
    // The callback has to consume exactly one value, or the next step finds no comma or bracket.
    // It is not called once `more` is false.
    ok = next_element(first, more) && (!more || element());
  }
  // The closing bracket is consumed even after a failure, which moves where an unplaced error points.
  const bool closed = end_seq();
  // Gives a position to an error stored without one. Its result is always false and is dropped;
  // the outcome is the expression below.
  fix_position();
  return ok && closed;
}

bool TextReader::read_map(const std::function<bool(std::string key)>& entry) {
  auto p = peek_ws();
  if (!p) return fail_peek("EOF while parsing a value");
  if (*p != '{') return invalid_type_here("a map");
  eat();
  bool ok = true;
  std::string key;
  for (bool first = true, more = true; ok && more;) {
    // The moved-from key can be reused because parse_str clears it before writing. Repeated keys
    // are not detected here: they reach `entry` like any other.
    ok = next_key(first, more, key) && (!more || (parse_colon() && entry(std::move(key))));
  }
  const bool closed = end_map();
  fix_position();
  return ok && closed;
}

// Keeps the open brackets in a vector instead of recursing, so deep nesting does not use up the
// call stack. For [1,{"a":2}] the stack holds '[' while 1 is skipped and '[' '{' while 2 is
// skipped; then both closers are consumed in the inner loop and the empty stack ends the call.
bool TextReader::ignore_value() {
  std::vector<char> stack;  // enclosing '[' or '{', innermost last
  for (;;) {
    auto p = peek_ws();
    if (!p) return fail_peek("EOF while parsing a value");
    std::optional<char> opened;
    switch (*p) {
      case 'n':
        eat();
        if (!parse_ident("ull")) return false;
        break;
      case 't':
        eat();
        if (!parse_ident("rue")) return false;
        break;
      case 'f':
        eat();
        if (!parse_ident("alse")) return false;
        break;
      case '"':
        eat();
        if (!ignore_str()) return false;
        break;
      case '[':
      case '{':
        eat();
        opened = static_cast<char>(*p);
        break;
      default:
        if (*p == '-' || is_digit(*p)) {
          if (!ignore_number()) return false;
          break;
        }
        return fail_peek("expected value");
    }
    // Stays false right after an opening bracket, so [] closes at once but a comma there is not
    // accepted as a separator.
    bool accept_comma = false;
    char frame = 0;
    if (opened) {
      frame = *opened;
    } else {
      // A scalar outside any container is the whole value.
      if (stack.empty()) return true;
      frame = stack.back();
      stack.pop_back();
      accept_comma = true;
    }
    // Close as many containers as end here; stop at the next element or member.
    for (;;) {
      auto q = peek_ws();
      if (!q) return fail_peek(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
      if (*q == ',' && accept_comma) {
        eat();
        // After a comma no closer is looked for, so [1,] fails on the bracket when the outer loop
        // expects a value.
        break;
      }
      const bool closes = (*q == ']' && frame == '[') || (*q == '}' && frame == '{');
      if (!closes) {
        if (accept_comma) return fail_peek(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
        break;
      }
      eat();
      if (stack.empty()) return true;
      frame = stack.back();
      stack.pop_back();
      accept_comma = true;
    }
    // Reached with another member to come, either the first or one after a comma. The key and
    // colon are consumed here so that the outer loop always starts at a value.
    if (frame == '{') {
      auto q = peek_ws();
      if (!q) return fail_peek("EOF while parsing an object");
      if (*q != '"') return fail_peek("key must be a string");
      eat();
      if (!ignore_str() || !parse_colon()) return false;
    }
    stack.push_back(frame);
  }
}

// `seen` and `required_mask` have one bit per key, so a shape can hold at most 64 keys. In the
// array form the position selects the field, and missing trailing fields are accepted if they are
// not required.
bool TextReader::read_record(const RecordShape& shape, const FieldReader& read_field, uint64_t& seen) {
  seen = 0;
  auto p = peek_ws();
  if (!p) return fail_peek("EOF while parsing a value");
  bool ok = true;
  if (*p == '[') {
    eat();
    bool first = true, more = true;
    for (size_t field = 0; ok && field < shape.keys.size(); ++field) {
      if (more && !next_element(first, more)) {
        ok = false;
      } else if (more) {
        ok = read_field(field);
        if (ok) seen |= uint64_t{1} << field;
      } else if (shape.required_mask & (uint64_t{1} << field)) {
        // With fields 0 and 1 required, [1] stops at field 1 and reports "invalid length 1". The
        // error has no position yet; end_seq consumes the bracket first, so it stands behind it.
        ok = fail(invalid_length(field, shape.array_expecting));
      }
    }
    const bool closed = end_seq();
    fix_position();
    return ok && closed;
  }
  if (*p != '{') return invalid_type_here(shape.expecting);
  eat();
  // A missing field is likewise stored without a position and placed after the closing brace is
  // consumed.
  ok = read_members(shape, read_field, seen);
  const bool closed = end_map();
  fix_position();
  return ok && closed;
}

bool TextReader::read_members(const RecordShape& shape, const FieldReader& read_field, uint64_t& seen) {
  std::string key;
  for (bool first = true, more = true;;) {
    if (!next_key(first, more, key)) return false;
    if (!more) break;
    // An unknown key gives a `field` equal to the number of keys. It must not be used as a bit or
    // an index, which is why the checks below compare `match` with the end first.
    const auto match = std::find(shape.keys.begin(), shape.keys.end(), key);
    const auto field = static_cast<size_t>(match - shape.keys.begin());
    // A repeated key is refused before its value is looked at.
    if (match != shape.keys.end() && (seen & (uint64_t{1} << field))) return fail_here(duplicate_field(key));
    if (!parse_colon()) return false;
    if (match == shape.keys.end()) {
      // Unknown members are skipped but still checked for form. They leave no trace in `seen`, so
      // repeating one is not an error.
      if (!ignore_value()) return false;
      continue;
    }
    if (!read_field(field)) return false;
    // Set only after the value was read, so on failure `seen` lists just the completed fields.
    seen |= uint64_t{1} << field;
  }
  // Runs once all members are read, because they may come in any order. The first missing key in
  // declaration order is the one reported.
  for (size_t k = 0; k < shape.keys.size(); ++k) {
    const uint64_t bit = uint64_t{1} << k;
    if ((shape.required_mask & bit) && !(seen & bit)) return fail(missing_field(shape.keys[k]));
  }
  return true;
}

// Returns false for an earlier failure too, so a caller that ignored a false result still learns
// of it here.
bool TextReader::finish() {
  if (failed()) return false;
  if (peek_ws()) return fail_peek("trailing characters");
  return true;
}

}  // namespace murmelo::core::json_strict
