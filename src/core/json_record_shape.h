// What a record reader tells either strict JSON reader about the record it reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

namespace murmelo::core::json_strict {

// The shape of a record: its type name, its keys in declaration order and which of them are required.
struct RecordShape {
  std::string_view expecting;        // "struct HotkeyConfig"
  std::string_view array_expecting;  // "struct HotkeyConfig with 5 elements"
  std::span<const std::string_view> keys;
  uint64_t required_mask = 0;  // bit i set: keys[i] is required
};

// Reads the value of field `index` at the reader's current position into the caller's record.
using FieldReader = std::function<bool(size_t index)>;

}  // namespace murmelo::core::json_strict
