// settings.json: reading the document (from its bytes or from a parsed value) and rendering it.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "settings/settings.h"

namespace murmelo::settings {

// Reads the whole contents of settings.json. The error text is one line,
// "{message} at line {line} column {column}" with byte columns.
core::Result<AppSettings> deserialize_app_settings(std::string_view bytes);

// Reads settings.json as the start does: the lists of `SizesLeftOut` hold only what `fit_settings_sizes`
// keeps of them, and what was left out is counted in `left_out` for its notes, so a file far over the
// ceilings is never held whole. Accepts and refuses exactly the documents the reader above does.
core::Result<AppSettings> deserialize_app_settings(std::string_view bytes, SizesLeftOut& left_out);

// Reads a record sent as an already parsed JSON value (the settings update). The error text is the bare
// message, without a position.
core::Result<AppSettings> deserialize_app_settings_value(const nlohmann::json& value);

// The document as the settings file holds it: two-space indentation, every key in declaration order
// except the two legacy ones, no line break after the final brace.
std::string render_settings_json(const AppSettings& settings);

// Writes a 32-bit float in the shortest form that reads back as the same value: 1.0, 0.1, 1e+13,
// 1.5e-7; null for NaN and infinities.
std::string render_f32(float v);

}  // namespace murmelo::settings
