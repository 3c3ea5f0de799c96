// Pulls typed values straight out of JSON text, refusing duplicate keys before their value is read and
// reporting errors as "{message} at line {line} column {column}" (byte columns).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json_record_shape.h"
#include "core/json_strict_messages.h"

namespace murmelo::core::json_strict {

class TextReader {
 public:
  explicit TextReader(std::string_view bytes) : s_(bytes) {}

  bool failed() const { return err_.has_value(); }
  // "{message} at line {line} column {column}".
  std::string error_text() const;

  bool read_u32(uint32_t& out);
  bool read_i32(int32_t& out);
  bool read_u64(uint64_t& out);
  bool read_i64(int64_t& out);
  bool read_f32(float& out);
  bool read_bool(bool& out);
  // A string; anything else is refused with the type message expecting `expecting`.
  bool read_string(std::string& out, std::string_view expecting = "a string");
  bool read_optional_string(std::optional<std::string>& out);
  // An enumeration given as its variant name or as a one-key object whose value is null.
  bool read_enum(std::span<const std::string_view> names, size_t& index);
  // An array; `element` is called with the reader positioned before each element.
  bool read_seq(const std::function<bool()>& element);
  // An object with string keys; `entry` is called with each decoded key, positioned before its value.
  bool read_map(const std::function<bool(std::string key)>& entry);
  // A record as an object or an array. `seen` receives bit i for every field that was read.
  bool read_record(const RecordShape& shape, const FieldReader& read_field, uint64_t& seen);
  // After the top-level value: only whitespace may follow.
  bool finish();

 private:
  struct Failure {
    std::string message;
    // Without `at_byte`: the error stands after the first `index` bytes (the end of what was read). With
    // it: `index` is the offending byte itself, so a line feed there is still on its own line.
    std::optional<size_t> index;
    bool at_byte = false;
  };

  std::optional<uint8_t> peek_ws();  // skips whitespace, then peeks
  std::optional<uint8_t> peek() const;
  void eat() { ++i_; }

  bool fail(std::string message) {  // positioned later, where the enclosing value ends
    if (!err_) err_ = Failure{std::move(message), std::nullopt};
    return false;
  }
  bool fail_here(std::string message) {  // after everything read so far (the end of the text, for EOF)
    if (!err_) err_ = Failure{std::move(message), i_};
    return false;
  }
  bool fail_at(std::string message, size_t byte) {  // at the offending byte
    if (!err_) err_ = Failure{std::move(message), byte, true};
    return false;
  }
  bool fail_last(std::string message) { return fail_at(std::move(message), i_ - 1); }  // the byte just read
  bool fail_peek(std::string message) {  // at the byte about to be read, or at the end of the text
    return i_ < s_.size() ? fail_at(std::move(message), i_) : fail_here(std::move(message));
  }
  bool fix_position() {
    if (err_ && !err_->index) err_->index = i_;
    return false;
  }

  bool parse_ident(std::string_view rest);
  // Moves over the characters a string holds as they are, up to a quote, a backslash or a control
  // character; refuses bad UTF-8 and a text that ends first.
  bool scan_plain(size_t start);
  // Moves over a run of decimal digits; false when there was none.
  bool eat_digits();
  bool parse_str(std::string& out);
  // Refuses ill-formed UTF-8 among the raw bytes [start, i_), read up to a quote, backslash or control
  // character at i_ (or the end of the text).
  bool check_utf8(size_t start);
  bool parse_escape(std::string& out);
  bool decode_hex_escape(uint16_t& out);
  bool ignore_str();

  // A number as written: an integer literal (no fraction, no exponent), whatever its size, or a float.
  struct Number {
    enum class Kind { kInteger, kFloat } kind = Kind::kInteger;
    std::string_view text;
    bool negative = false;
    std::optional<uint64_t> magnitude;  // an integer's absolute value, when it fits in 64 bits
    double f = 0;                       // a float's value
  };
  bool parse_number(Number& out);  // positioned at '-' or a digit
  static std::string describe_number(const Number& n);
  bool ignore_number();
  bool read_number(Number& out, std::string_view expecting);
  // An integer literal within the range of `Int`; the type is named `expecting` in the messages.
  template <class Int>
  bool read_integer(Int& out, std::string_view expecting);
  bool invalid_type_here(std::string_view expecting);
  bool ignore_value();
  // The steps between the members of an object or the elements of an array: `more` tells whether another
  // one follows (its key read, for objects); false on error.
  bool next_item(char close, bool& first, bool& more);
  bool next_element(bool& first, bool& more);
  bool next_key(bool& first, bool& more, std::string& key);
  bool parse_colon();
  bool read_members(const RecordShape& shape, const FieldReader& read_field, uint64_t& seen);
  bool end_seq();
  bool end_map();

  std::string_view s_;
  size_t i_ = 0;
  std::optional<Failure> err_;
};

}  // namespace murmelo::core::json_strict
