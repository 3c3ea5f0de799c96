/*
 * Checks the exact text of a log line: time, level, message, then the fields in the order given.
 * One fixed moment keeps expected lines constant. body_of drops the known prefix so that tests can
 * look at message and fields alone, and value_of renders a single field's value. The last tests
 * cover the colour codes and the NO_COLOR rule.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "core/log.h"

namespace murmelo::core::log {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// The nanoseconds matter: .123456789 must come out as .123456, cut off to microseconds, where
// rounding would give .123457.
const system_clock::time_point kTime = sys_days{2025y / 3 / 1} + 9h + 15min + 2s + 123456789ns;

// Cuts by the length of the prefix without comparing it, so a wrong time or level goes unnoticed
// here; the start-line test checks that part. A line shorter than the 34-character prefix makes
// substr throw.
std::string body_of(std::initializer_list<Field> fields) {
  const std::string line = format_line(kTime, Level::info, "m", fields, false);
  return line.substr(std::string("2025-03-01T09:15:02.123456Z  INFO ").size());
}

std::string value_of(const Field& field) {
  std::string out;
  field.append_value(out);
  return out;
}

TEST(LogFormat, StartLineHasTheExactShape) {
  EXPECT_EQ(format_line(kTime, Level::info, "murmelo v0.4.1 starting", {{"pid", std::uint32_t{4242}}}, false),
            "2025-03-01T09:15:02.123456Z  INFO murmelo v0.4.1 starting pid=4242\n");
}

TEST(LogFormat, LevelsAreRightAlignedInFiveColumns) {
  const std::pair<Level, const char*> cases[] = {
      {Level::error, "ERROR"}, {Level::warn, " WARN"},  {Level::info, " INFO"},
      {Level::debug, "DEBUG"}, {Level::trace, "TRACE"},
  };
  for (const auto& [level, text] : cases) {
    EXPECT_EQ(format_line(kTime, level, "x", {}, false),
              std::string("2025-03-01T09:15:02.123456Z ") + text + " x\n");
  }
}

TEST(LogFormat, FieldsFollowTheMessageInOrder) {
  // A string literal converts to bool more readily than to a class type, so a="t" also shows that
  // text is not logged as true.
  EXPECT_EQ(body_of({{"b", 1}, {"a", "t"}, {"ok", true}, {"no", false}}), "m b=1 a=\"t\" ok=true no=false\n");
  EXPECT_EQ(body_of({}), "m\n");
}

TEST(LogFormat, TextIsQuotedWithEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("nul\0end", 7), R"("nul\0end")"},
      {"esc\x1b[1m del\x7f", R"("esc\u{1b}[1m del\u{7f}")"},
      {"c1 \xc2\x85 nbsp \xc2\xa0", "\"c1 \\u{85} nbsp \xc2\xa0\""},
      {"it's caf\xc3\xa9 \xe2\x9c\x93", "\"it's caf\xc3\xa9 \xe2\x9c\x93\""},
      {"bad \xff byte", "\"bad \xef\xbf\xbd byte\""},  // ill-formed UTF-8 becomes U+FFFD
      {"", R"("")"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(value_of({"f", text}), expected) << text;
  EXPECT_EQ(value_of(Field::plain("action", "Pressed(Dictate)")), "Pressed(Dictate)");
}

TEST(LogFormat, NumbersArePlain) {
  EXPECT_EQ(value_of({"n", -42}), "-42");
  EXPECT_EQ(value_of({"n", std::numeric_limits<std::int64_t>::min()}), "-9223372036854775808");
  EXPECT_EQ(value_of({"n", std::numeric_limits<std::uint64_t>::max()}), "18446744073709551615");
  EXPECT_EQ(value_of({"n", std::uint8_t{200}}), "200");
}

TEST(LogFormat, FloatsUseTheShortestRoundTripFormKeepingF32Apart) {
  // Plain notation runs from 0.0001 up to below 1e16, and whole numbers there get ".0"; outside
  // that range an exponent is used, hence 0.00001 as 1e-5 and 1e16 as it stands.
  const std::pair<double, const char*> doubles[] = {
      {1.0, "1.0"},
      {0.25, "0.25"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e300, "1.5e300"},
      {0.0001, "0.0001"},
      {0.00001, "1e-5"},
      {-1.25e-7, "-1.25e-7"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& [value, expected] : doubles) EXPECT_EQ(value_of({"f", value}), expected) << expected;

  const std::pair<float, const char*> floats[] = {
      {0.1f, "0.1"},  // as f64 it would be 0.10000000149011612
      {1.0f, "1.0"}, {16777216.0f, "16777216.0"}, {3.4028235e38f, "3.4028235e38"}, {1e-5f, "1e-5"},
  };
  for (const auto& [value, expected] : floats) EXPECT_EQ(value_of({"f", value}), expected) << expected;
}

TEST(LogFormat, ColourDimsTheTimeAndColoursTheLevel) {
  // The padding space of WARN lies inside the coloured span; message and fields come after the
  // reset, uncoloured.
  EXPECT_EQ(format_line(kTime, Level::warn, "careful", {{"n", 1}}, true),
            "\x1b[2m2025-03-01T09:15:02.123456Z\x1b[0m \x1b[33m WARN\x1b[0m careful n=1\n");
}

TEST(LogFormat, NoColorTurnsColourOffOnlyWhenSetToValidNonEmptyText) {
  EXPECT_TRUE(color_from_env_value(nullptr));
  EXPECT_TRUE(color_from_env_value(""));
  EXPECT_TRUE(color_from_env_value("\xff"));
  EXPECT_FALSE(color_from_env_value("1"));
  // The value is not read as a switch: "0" turns colour off just as "1" does.
  EXPECT_FALSE(color_from_env_value("0"));
}

}  // namespace
}  // namespace murmelo::core::log
