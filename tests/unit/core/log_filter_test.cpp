#include "core/log_filter.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace murmelo::core::log {
namespace {

struct Probe {
  const char* target;
  Level level;
  bool expected;
};

void expect_probes(const Filter& filter, const std::vector<Probe>& probes, const std::string& label) {
  for (const auto& p : probes) {
    EXPECT_EQ(filter.enabled(p.level, p.target), p.expected)
        << label << " / " << p.target << " at level " << static_cast<int>(p.level);
  }
}

// Probes that tell the default filter apart from any other.
const std::vector<Probe> kDefaultProbes = {
    {"murmelo_lib::services::asr", Level::debug, true},
    {"murmelo_lib::services::asr", Level::trace, false},
    {"murmelo", Level::debug, true},
    {"sherpa_onnx", Level::debug, false},
    {"sherpa_onnx", Level::info, true},
    {"mlo-timing", Level::debug, false},
    {"mlo-timing", Level::info, true},
    {"mlo-speak", Level::warn, true},
};

TEST(LogFilter, DefaultWhenTheVariableIsAbsentEmptyInvalidOrNotUtf8) {
  const std::optional<std::string> values[] = {
      std::nullopt,
      "",
      " , ,",
      "debug,murmelo=verbose",  // unknown level
      "a=b=c",                  // second "="
      "=info",                  // empty prefix
      " =info,trace",           // white-space prefix
      "trace,foo bar=debug",    // white space inside a prefix
      "info,murmelo=",          // missing level
      "error,\xff"
      "abc",  // not UTF-8, though it would parse
  };
  for (const auto& value : values) {
    expect_probes(Filter::from_env_value(value ? value->c_str() : nullptr), kDefaultProbes,
                  value ? "\"" + *value + "\"" : "absent");
  }
  expect_probes(Filter::default_filter(), kDefaultProbes, "default_filter");
}

TEST(LogFilter, ParseRefusesAnInvalidDirectiveAnywhere) {
  EXPECT_FALSE(Filter::parse("warn,murmelo=debug,x=loud").has_value());
  EXPECT_FALSE(Filter::parse("x=loud,warn").has_value());
  EXPECT_TRUE(Filter::parse("warn,murmelo=debug,x=trace").has_value());
}

TEST(LogFilter, ValidVariableReplacesTheDefault) {
  struct Case {
    const char* text;
    std::vector<Probe> probes;
  };
  const Case cases[] = {
      // The longest matching prefix wins, whatever the order.
      {"murmelo_lib::services=trace,warn,murmelo=error",
       {{"murmelo_lib::services::asr", Level::trace, true},
        {"murmelo_lib", Level::warn, false},
        {"murmelo_lib", Level::error, true},
        {"sherpa_onnx", Level::warn, true},
        {"sherpa_onnx", Level::info, false}}},
      {"off", {{"murmelo_lib", Level::error, false}, {"other", Level::error, false}}},
      // Levels in any case; prefixes are compared exactly.
      {"INFO,Murmelo=DEBUG", {{"murmelo_lib", Level::debug, false}, {"Murmelo_x", Level::debug, true}}},
      // A bare word is a prefix at trace; without a bare level, other targets get nothing.
      {"murmelo",
       {{"murmelo_lib::x", Level::trace, true},
        {"other", Level::error, false},
        {"mlo-timing", Level::error, false}}},
      // Empty directives are skipped.
      {"debug,", {{"other", Level::debug, true}, {"other", Level::trace, false}}},
      {",,debug,,mlo-timing=trace,", {{"mlo-timing", Level::trace, true}, {"other", Level::trace, false}}},
      // The last directive for the same prefix, and the last bare level, win.
      {"murmelo=trace,murmelo=warn,trace,error",
       {{"murmelo_lib", Level::info, false},
        {"murmelo_lib", Level::warn, true},
        {"other", Level::warn, false}}},
      // Spaces around directives and "=" are tolerated.
      {" warn , murmelo = trace ", {{"murmelo_lib", Level::trace, true}, {"other", Level::info, false}}},
      // The timing targets can be switched on alone.
      {"info,mlo-timing=debug", {{"mlo-timing", Level::debug, true}, {"murmelo_lib", Level::debug, false}}},
  };
  for (const auto& c : cases) expect_probes(Filter::from_env_value(c.text), c.probes, c.text);
}

TEST(LogFilter, MaxLevelIsTheMostVerboseOfAllDirectives) {
  EXPECT_EQ(Filter::default_filter().max_level(), LevelFilter::debug);
  EXPECT_EQ(Filter::parse("off,x=warn")->max_level(), LevelFilter::warn);
  EXPECT_EQ(Filter::parse("off")->max_level(), LevelFilter::off);
}

}  // namespace
}  // namespace murmelo::core::log
