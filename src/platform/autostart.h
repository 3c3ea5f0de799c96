// Starting at login through an XDG autostart entry ($XDG_CONFIG_HOME/autostart, else
// ~/.config/autostart), and the clean-up of the entry left by the program's former name.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace murmelo::platform::autostart {

inline constexpr char kEntryName[] = "murmelo.desktop";
inline constexpr char kLegacyEntryName[] = "Murm Elo.desktop";

// The folder the session reads autostart entries from.
std::filesystem::path autostart_dir();

// An argument of an Exec line, quoted as desktop entries require: in double quotes, with the double quote,
// backtick, dollar sign and backslash escaped by a backslash and % doubled (a field code otherwise). The
// value's own escapes come on top.
std::string quote_exec_argument(std::string_view argument);

// A value of type string as the file holds it: every backslash doubled.
std::string escape_string_value(std::string_view value);

// The entry's text for starting `program` with no arguments, or why no entry can start it: a path that is
// not absolute, or holds a control character (a line break would end the value and start new keys) or
// bytes that are not UTF-8.
core::Result<std::string> entry_text(const std::filesystem::path& program);

// Writes the entry (through a temporary file) for `program`, creating the folder when missing. A program
// that no entry can start is refused and nothing is written.
core::Status enable(const std::filesystem::path& program);
// Removes the entry; an entry that is not there is success.
core::Status disable();
// Whether the entry exists.
bool is_enabled();

// Removes the legacy entry when present; true when it was removed. Failures are passed over.
bool remove_legacy_entry();

// Removes the temporary files ".murmelo.desktop.{pid}.tmp" that writers killed mid-write left behind
// (their process has ended). Failures are passed over.
void remove_leftover_temporary_files();

}  // namespace murmelo::platform::autostart
