/*
 * Builds the wording that both strict readers put in their errors. The describe functions turn a
 * value into a short noun phrase, and invalid_type and invalid_value join such a phrase to what
 * was expected. The functions keep no state and know nothing of positions, so a reader that wants
 * a line and column has to add them around the finished text.
 */
#include "core/json_strict_messages.h"

#include <fmt/format.h>

#include "core/float_text.h"
#include "core/text_escape.h"

namespace murmelo::core::json_strict {

std::string describe_integer(uint64_t u) { return fmt::format("integer `{}`", u); }
std::string describe_integer(int64_t i) { return fmt::format("integer `{}`", i); }

std::string shortest_f64(double v) { return shortest_text(v, FloatLayout{-5, 15, false}); }

std::string describe_string(std::string_view s) { return "string " + debug_quoted(s); }
std::string describe_float(double v) { return fmt::format("floating point `{}`", shortest_f64(v)); }

// Three names a, b and c give "one of `a`, `b`, `c`", while two give "`a` or `b`" without a
// prefix. unknown_variant places the result straight after "expected ", so it has to read as a
// phrase there.
std::string expected_one_of(std::span<const std::string_view> names) {
  if (names.empty()) return "there are no variants";
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string invalid_type(std::string_view found, std::string_view expecting) {
  return fmt::format("invalid type: {}, expected {}", found, expecting);
}
std::string invalid_value(std::string_view found, std::string_view expecting) {
  return fmt::format("invalid value: {}, expected {}", found, expecting);
}
std::string invalid_length(size_t n, std::string_view expecting) {
  return fmt::format("invalid length {}, expected {}", n, expecting);
}
std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }
std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  return fmt::format("unknown variant `{}`, expected {}", name, expected_one_of(names));
}

std::string describe_value(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case nlohmann::json::value_t::number_unsigned:
      return describe_integer(v.get<uint64_t>());
    // The library keeps signed and unsigned integers as separate kinds. Fetching an unsigned value
    // above the int64_t maximum as int64_t would print it as a negative number, so the two kinds
    // use different getters.
    case nlohmann::json::value_t::number_integer:
      return describe_integer(v.get<int64_t>());
    case nlohmann::json::value_t::number_float:
      return describe_float(v.get<double>());
    case nlohmann::json::value_t::string:
      return describe_string(v.get_ref<const std::string&>());
    // Containers are named by kind alone, so the message stays short however large the value is.
    case nlohmann::json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

}  // namespace murmelo::core::json_strict
