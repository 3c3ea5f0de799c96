/*
 * Looks up a command's arguments in a JSON payload and converts them, turning a missing key, a
 * wrong type or an out-of-range number into an error that names key and command. The required
 * readers share one lookup that fails on absence; the optional ones test for absence or null first
 * and then use the strict reader. The payload is held by reference, so it must outlive the Args
 * object and any raw value pointer obtained from it.
 */
#include "commands/args.h"

#include <fmt/format.h>

namespace murmelo::commands {

std::string_view json_kind(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "a boolean";
    case nlohmann::json::value_t::string:
      return "a string";
    case nlohmann::json::value_t::array:
      return "an array";
    case nlohmann::json::value_t::object:
      return "an object";
    // Signed and unsigned storage are one kind to the reader of the message. A parsed 2.0 is
    // stored as a float and is named a fractional number.
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "an integer";
    case nlohmann::json::value_t::number_float:
      return "a fractional number";
    default:
      return "an unsupported value";
  }
}

core::Error Args::invalid(std::string_view key, std::string_view detail) const {
  return core::Error(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, detail));
}

const nlohmann::json* Args::find(std::string_view key) const {
  // A payload that is not an object counts as having no keys, so required arguments are reported
  // missing and optional ones are nullopt.
  if (!payload_.is_object()) return nullptr;
  const auto it = payload_.find(key);
  return it == payload_.end() ? nullptr : &*it;
}

core::Result<const nlohmann::json*> Args::value(std::string_view key) const {
  const nlohmann::json* v = find(key);
  // Only absence fails here. A key that is present with null is returned, and text() then reports
  // "expected a string, found null".
  if (v == nullptr) return invalid(key, fmt::format("command {} missing required key {}", command_, key));
  return v;
}

core::Result<std::string> Args::text(std::string_view key) const {
  MURMELO_TRY_ASSIGN(const nlohmann::json* v, value(key));
  if (!v->is_string()) return invalid(key, fmt::format("expected a string, found {}", json_kind(*v)));
  return v->get<std::string>();
}

core::Result<bool> Args::boolean(std::string_view key) const {
  MURMELO_TRY_ASSIGN(const nlohmann::json* v, value(key));
  // Nothing is coerced: 0, 1 and "true" are all refused.
  if (!v->is_boolean()) return invalid(key, fmt::format("expected a boolean, found {}", json_kind(*v)));
  return v->get<bool>();
}

core::Result<std::uint32_t> Args::u32(std::string_view key) const {
  MURMELO_TRY_ASSIGN(const nlohmann::json* v, value(key));
  // A value built in code can hold a non-negative number as a signed integer; parsed text never does.
  if (v->is_number_integer()) {
    // The sign is examined only for signed storage. Reading an unsigned value above INT64_MAX as
    // signed could make it negative and report it as below the range instead of above it.
    const bool negative = !v->is_number_unsigned() && v->get<std::int64_t>() < 0;
    if (negative) {
      return invalid(key, fmt::format("{} is below the range of an unsigned 32-bit integer", v->dump()));
    }
    const std::uint64_t n = v->is_number_unsigned() ? v->get<std::uint64_t>()
                                                    : static_cast<std::uint64_t>(v->get<std::int64_t>());
    // 4294967295 passes and 4294967296 is refused; without this test the narrowing cast would wrap
    // the latter to 0.
    if (n > UINT32_MAX) {
      return invalid(key, fmt::format("{} is above the range of an unsigned 32-bit integer", v->dump()));
    }
    return static_cast<std::uint32_t>(n);
  }
  return invalid(key, fmt::format("expected an unsigned 32-bit integer, found {}", json_kind(*v)));
}

core::Result<std::int64_t> Args::i64(std::string_view key) const {
  MURMELO_TRY_ASSIGN(const nlohmann::json* v, value(key));
  // Unsigned storage must be handled first, because is_number_integer() is true for it as well.
  // Otherwise 9223372036854775808 would skip the range check and come out negative.
  if (v->is_number_unsigned()) {
    if (v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return invalid(key, fmt::format("{} is above the range of a signed 64-bit integer", v->dump()));
    }
    return static_cast<std::int64_t>(v->get<std::uint64_t>());
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return invalid(key, fmt::format("expected a signed 64-bit integer, found {}", json_kind(*v)));
}

core::Result<std::optional<std::string>> Args::optional_text(std::string_view key) const {
  const nlohmann::json* v = find(key);
  // Null has to be caught before text() is called, which would refuse it as a wrong type.
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  // A present value of the wrong type is still an error, not nullopt.
  MURMELO_TRY_ASSIGN(std::string t, text(key));
  return std::optional<std::string>(std::move(t));
}

core::Result<std::optional<std::uint32_t>> Args::optional_u32(std::string_view key) const {
  const nlohmann::json* v = find(key);
  if (v == nullptr || v->is_null()) return std::optional<std::uint32_t>();
  // The strict range applies here too: -1 gives an error rather than counting as absent.
  MURMELO_TRY_ASSIGN(std::uint32_t n, u32(key));
  return std::optional<std::uint32_t>(n);
}

}  // namespace murmelo::commands
