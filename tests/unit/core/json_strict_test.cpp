/*
 * Checks reading a single integer from JSON text, with exact limits and exact error wording.
 * read_text turns one reader method into a function from text to either the number or the error,
 * and the table runs such functions for four integer types. Values at a type's limit must pass,
 * and one step beyond must be refused.
 */
#include "core/json_strict.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace murmelo::core::json_strict {
namespace {

// The value read, or the reader's error text.
template <class Int, bool (TextReader::*Read)(Int&)>
std::string read_text(std::string_view text) {
  TextReader reader(text);
  Int value{};
  // finish() runs only after a successful read, and a failure of either gives the reader's error,
  // so the result does not tell which of the two refused the text.
  if (!(reader.*Read)(value) || !reader.finish()) return reader.error_text();
  return std::to_string(value);
}

// Each name is a plain function pointer, so readers of different integer types fit in the one read
// column of the table.
constexpr auto u32 = read_text<uint32_t, &TextReader::read_u32>;
constexpr auto i32 = read_text<int32_t, &TextReader::read_i32>;
constexpr auto u64 = read_text<uint64_t, &TextReader::read_u64>;
constexpr auto i64 = read_text<int64_t, &TextReader::read_i64>;

TEST(JsonTextReader, IntegerRangesSignsAndRefusals) {
  struct Case {
    std::string (*read)(std::string_view);
    std::string_view text;
    std::string_view expected;
  };
  const Case cases[] = {
      {u32, "0", "0"},
      {u32, "4294967295", "4294967295"},
      {u32, "-0", "0"},
      {u32, "4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {u32, "-1", "invalid value: integer `-1`, expected u32 at line 1 column 2"},
      {u32, "1.5", "invalid type: floating point `1.5`, expected u32 at line 1 column 3"},
      {u32, "true", "invalid type: boolean `true`, expected u32 at line 1 column 4"},
      {u32, "\n  4294967296", "invalid value: integer `4294967296`, expected u32 at line 2 column 12"},
      {i32, "-2147483648", "-2147483648"},
      {i32, "2147483647", "2147483647"},
      {i32, "2147483648", "invalid value: integer `2147483648`, expected i32 at line 1 column 10"},
      {i32, "-2147483649", "invalid value: integer `-2147483649`, expected i32 at line 1 column 11"},
      {i32, "1e3", "invalid type: floating point `1000.0`, expected i32 at line 1 column 3"},
      {u64, "18446744073709551615", "18446744073709551615"},
      {u64, "-0", "0"},
      {u64, "18446744073709551616",
       "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 20"},
      {u64, "-1", "invalid value: integer `-1`, expected u64 at line 1 column 2"},
      {u64, "\"7\"", "invalid type: string \"7\", expected u64 at line 1 column 3"},
      {i64, "-9223372036854775808", "-9223372036854775808"},
      {i64, "9223372036854775807", "9223372036854775807"},
      {i64, "-0", "0"},
      {i64, "9223372036854775808",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {i64, "-9223372036854775809",
       "invalid value: integer `-9223372036854775809`, expected i64 at line 1 column 20"},
      {i64, "-", "EOF while parsing a value at line 1 column 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.read(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace murmelo::core::json_strict
