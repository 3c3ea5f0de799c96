// The error vocabulary of the strict JSON readers: how values are described and the message texts built
// from those descriptions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace murmelo::core::json_strict {

// Descriptions used in "invalid type" / "invalid value" messages.
std::string describe_string(std::string_view s);  // string "…" with the string escaped
std::string describe_float(double v);             // floating point `…`, shortest round-trip digits
std::string expected_one_of(std::span<const std::string_view> names);

// Shortest decimal form of a double that reads back exactly: "13.0", "1e20", "1.8446744073709552e19".
std::string shortest_f64(double v);

// "integer `…`".
std::string describe_integer(uint64_t u);
std::string describe_integer(int64_t i);

// Describes a parsed value the way the type messages do: "null", "boolean `true`", "integer `5`", ...
std::string describe_value(const nlohmann::json& v);

// Message texts shared by both readers.
std::string invalid_type(std::string_view found, std::string_view expecting);
std::string invalid_value(std::string_view found, std::string_view expecting);
std::string invalid_length(size_t n, std::string_view expecting);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names);

}  // namespace murmelo::core::json_strict
