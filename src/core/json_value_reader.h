// Reads the forms the text reader reads out of an already parsed nlohmann::json value, meeting object
// members in byte order of their keys, with the bare message as its error text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_record_shape.h"
#include "core/json_strict_messages.h"

namespace murmelo::core::json_strict {

class ValueReader {
 public:
  explicit ValueReader(const nlohmann::json& root) : cur_(&root) {}

  bool failed() const { return err_.has_value(); }
  std::string error_text() const { return err_ ? *err_ : std::string(); }

  bool read_u32(uint32_t& out);
  bool read_i32(int32_t& out);
  bool read_f32(float& out);
  bool read_bool(bool& out);
  bool read_string(std::string& out, std::string_view expecting = "a string");
  bool read_optional_string(std::optional<std::string>& out);
  bool read_enum(std::span<const std::string_view> names, size_t& index);
  bool read_seq(const std::function<bool()>& element);
  bool read_map(const std::function<bool(std::string key)>& entry);
  bool read_record(const RecordShape& shape, const FieldReader& read_field, uint64_t& seen);
  bool finish() { return !failed(); }

 private:
  bool fail(std::string message) {
    if (!err_) err_ = std::move(message);
    return false;
  }
  bool invalid_type(const nlohmann::json& v, std::string_view expecting);

  const nlohmann::json* cur_;
  std::optional<std::string> err_;
};

}  // namespace murmelo::core::json_strict
