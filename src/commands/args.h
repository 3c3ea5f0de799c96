// Reading a command's arguments by key, with the texts a page gets when one is missing or ill-typed:
//   invalid args `{key}` for command `{name}`: {what is wrong}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace murmelo::commands {

class Args {
 public:
  Args(std::string_view command, const nlohmann::json& payload) : command_(command), payload_(payload) {}

  core::Result<std::string> text(std::string_view key) const;
  core::Result<std::uint32_t> u32(std::string_view key) const;
  core::Result<std::int64_t> i64(std::string_view key) const;
  core::Result<bool> boolean(std::string_view key) const;
  // A missing key and null both give nullopt.
  core::Result<std::optional<std::string>> optional_text(std::string_view key) const;
  core::Result<std::optional<std::uint32_t>> optional_u32(std::string_view key) const;
  // The raw value of a required key.
  core::Result<const nlohmann::json*> value(std::string_view key) const;

  // "invalid args `{key}` for command `{name}`: {detail}"
  core::Error invalid(std::string_view key, std::string_view detail) const;

 private:
  const nlohmann::json* find(std::string_view key) const;

  std::string command_;
  const nlohmann::json& payload_;
};

// "a string", "a number", ... as the argument errors name JSON values.
std::string_view json_kind(const nlohmann::json& value);

}  // namespace murmelo::commands
