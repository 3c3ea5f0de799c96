// Quoting text for messages and log fields: a debug form that keeps printable characters as they are
// and escapes the rest, so a value is shown unambiguously on one line.
#pragma once

#include <string>
#include <string_view>

namespace murmelo::core {

// `text` in double quotes with \" \\ \n \r \t \0 escaped and other non-printable characters written as
// \u{hex}. Ill-formed UTF-8 is shown as U+FFFD.
std::string debug_quoted(std::string_view text);

}  // namespace murmelo::core
