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

// An argument of an Exec line, quoted as desktop entries require.
std::string quote_exec_argument(std::string_view argument);

// The entry's text for starting `program` with no arguments.
std::string entry_text(const std::filesystem::path& program);

// Writes the entry (through a temporary file) for `program`, creating the folder when missing.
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
