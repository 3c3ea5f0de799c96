/*
 * Moves a cursor, cur_, through an already parsed value and copies what it points at into typed
 * outputs. The scalar readers check the stored JSON type and range before they assign, so a failed
 * read leaves the output as it was. The container readers point cur_ at a child, run the caller's
 * callback, which is expected to call back into this reader, and then put cur_ back. Failures go
 * through fail(), which keeps the first message and returns false, so a false result can be passed
 * straight up.
 */
#include "core/json_value_reader.h"

#include <cmath>
#include <limits>

namespace murmelo::core::json_strict {
namespace {

// Rounds a double to the nearest float the way a saturating cast does: values past the largest float
// (after rounding) become infinity instead of being undefined.
float narrow_to_f32(double v) {
  // Halfway between the largest float, 2^128 - 2^104, and 2^128. A tie rounds to the even
  // neighbour, here 2^128, so the comparisons below include the bound itself.
  constexpr double kOverflow = 340282356779733661637539395458142568448.0;  // 2^128 - 2^103
  if (std::isnan(v)) return std::numeric_limits<float>::quiet_NaN();
  if (v >= kOverflow) return std::numeric_limits<float>::infinity();
  if (v <= -kOverflow) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(v);
}

}  // namespace

// The namespace qualifier is needed: an unqualified invalid_type would find this member, not the
// message builder.
bool ValueReader::invalid_type(const nlohmann::json& v, std::string_view expecting) {
  return fail(json_strict::invalid_type(describe_value(v), expecting));
}

bool ValueReader::read_u32(uint32_t& out) {
  const auto& v = *cur_;
  // Non-negative numbers may be stored as signed when the value was built in code, so both storage
  // kinds are accepted here.
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0)) {
    const auto u = v.get<uint64_t>();
    if (u > std::numeric_limits<uint32_t>::max()) return fail(invalid_value(describe_integer(u), "u32"));
    out = static_cast<uint32_t>(u);
    return true;
  }
  // Just negative integers get this far, so -1 is reported as a bad value and 1.5 or a string as a
  // bad type.
  if (v.is_number_integer()) return fail(invalid_value(describe_integer(v.get<int64_t>()), "u32"));
  return invalid_type(v, "u32");
}

bool ValueReader::read_i32(int32_t& out) {
  const auto& v = *cur_;
  // Unsigned storage is tested first because is_number_integer() is true for it as well. Read as
  // int64_t, 18446744073709551615 would become -1 and pass the range check.
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
      return fail(invalid_value(describe_integer(u), "i32"));
    }
    out = static_cast<int32_t>(u);
    return true;
  }
  if (v.is_number_integer()) {
    const auto i = v.get<int64_t>();
    if (i < std::numeric_limits<int32_t>::min() || i > std::numeric_limits<int32_t>::max()) {
      return fail(invalid_value(describe_integer(i), "i32"));
    }
    out = static_cast<int32_t>(i);
    return true;
  }
  return invalid_type(v, "i32");
}

// Integers convert straight to float, rounding once; going through double could round twice. Even
// 2^64 is far below the float limit, so just the double branch needs narrow_to_f32.
bool ValueReader::read_f32(float& out) {
  const auto& v = *cur_;
  if (v.is_number_unsigned()) {
    out = static_cast<float>(v.get<uint64_t>());
  } else if (v.is_number_integer()) {
    out = static_cast<float>(v.get<int64_t>());
  } else if (v.is_number_float()) {
    out = narrow_to_f32(v.get<double>());
  } else {
    return invalid_type(v, "f32");
  }
  return true;
}

bool ValueReader::read_bool(bool& out) {
  if (!cur_->is_boolean()) return invalid_type(*cur_, "a boolean");
  out = cur_->get<bool>();
  return true;
}

bool ValueReader::read_string(std::string& out, std::string_view expecting) {
  if (!cur_->is_string()) return invalid_type(*cur_, expecting);
  out = cur_->get_ref<const std::string&>();
  return true;
}

bool ValueReader::read_optional_string(std::optional<std::string>& out) {
  if (cur_->is_null()) {
    out.reset();
    return true;
  }
  std::string s;
  if (!read_string(s)) return false;
  out = std::move(s);
  return true;
}

// Accepts "name" or {"name": null} and returns the position of the name in names. The name is
// looked up before the payload is checked, so an unknown name is reported as such whatever its
// payload.
bool ValueReader::read_enum(std::span<const std::string_view> names, size_t& index) {
  const auto& v = *cur_;
  const std::string* name = nullptr;
  const nlohmann::json* unit = nullptr;
  if (v.is_string()) {
    name = &v.get_ref<const std::string&>();
  } else if (v.is_object()) {
    if (v.size() != 1) return fail(invalid_value("map", "map with a single key"));
    name = &v.begin().key();
    unit = &v.begin().value();
  } else {
    return invalid_type(v, "string or map");
  }
  for (size_t k = 0; k < names.size(); ++k) {
    if (names[k] == *name) {
      if (unit && !unit->is_null()) return invalid_type(*unit, "unit");
      index = k;
      return true;
    }
  }
  return fail(unknown_variant(*name, names));
}

bool ValueReader::read_seq(const std::function<bool()>& element) {
  if (!cur_->is_array()) return invalid_type(*cur_, "a sequence");
  const nlohmann::json* saved = cur_;
  for (const auto& item : *saved) {
    cur_ = &item;
    const bool ok = element();
    // Restored before the result is looked at, so the cursor is back on the array after a failing
    // element too.
    cur_ = saved;
    if (!ok) return false;
  }
  return true;
}

bool ValueReader::read_map(const std::function<bool(std::string key)>& entry) {
  if (!cur_->is_object()) return invalid_type(*cur_, "a map");
  const nlohmann::json* saved = cur_;
  for (auto it = saved->begin(); it != saved->end(); ++it) {
    cur_ = &it.value();
    const bool ok = entry(it.key());
    cur_ = saved;
    if (!ok) return false;
  }
  return true;
}

// Reads a record from an array, where position is the field index, or from an object, matched by
// key. Bit k of seen is set once field k was read, which lets a caller tell an absent optional
// field from a present one. The shifts require field indexes below 64.
bool ValueReader::read_record(const RecordShape& shape, const FieldReader& read_field, uint64_t& seen) {
  seen = 0;
  const nlohmann::json* saved = cur_;
  const size_t n_fields = shape.keys.size();
  auto read_at = [&](const nlohmann::json& v, size_t field) {
    cur_ = &v;
    const bool ok = read_field(field);
    cur_ = saved;
    if (ok) seen |= uint64_t{1} << field;
    return ok;
  };
  if (saved->is_array()) {
    const size_t n = saved->size();
    for (size_t field = 0; field < n_fields; ++field) {
      if (field < n) {
        // Optional fields may be left off the end: with three keys and required_mask 0b001, an
        // array of one element passes and leaves seen at 0b001, while an empty one fails at field
        // 0.
        if (!read_at((*saved)[field], field)) return false;
      } else if (shape.required_mask & (uint64_t{1} << field)) {
        return fail(invalid_length(field, shape.array_expecting));
      }
    }
    // Checked after the elements are read, so a bad element is reported ahead of a surplus one.
    if (n > n_fields) return fail(invalid_length(n, "fewer elements in array"));
    return true;
  }
  if (!saved->is_object()) return invalid_type(*saved, shape.expecting);
  for (auto it = saved->begin(); it != saved->end(); ++it) {
    // A key that matches no field falls out of this loop and is ignored.
    for (size_t field = 0; field < n_fields; ++field) {
      if (shape.keys[field] == it.key()) {
        if (!read_at(it.value(), field)) return false;
        break;
      }
    }
  }
  // Runs after the members are read, so a bad value is reported ahead of a missing field; among
  // missing ones, the first in shape order is named.
  for (size_t k = 0; k < n_fields; ++k) {
    const uint64_t bit = uint64_t{1} << k;
    if ((shape.required_mask & bit) && !(seen & bit)) return fail(missing_field(shape.keys[k]));
  }
  return true;
}

}  // namespace murmelo::core::json_strict
