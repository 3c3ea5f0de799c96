/*
 * Switches start at login on and off through one desktop entry in the user's autostart folder;
 * whether that file exists is the whole state. Enabling builds the entry's text before it touches
 * the disk, so a program path that cannot be written changes nothing. The path is escaped twice,
 * first as a quoted Exec argument and then as a string value, and the order matters because the
 * second step doubles the backslashes the first one adds.
 */
#include "platform/autostart.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/text_escape.h"
#include "core/unicode.h"
#include "platform/home_folder.h"

namespace murmelo::platform::autostart {
namespace fs = std::filesystem;

fs::path autostart_dir() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A relative or empty value is ignored, as the XDG rules ask; for an empty one config[0] is the
  // closing zero.
  if (config != nullptr && config[0] == '/') return fs::path(config) / "autostart";
  return platform::home_folder().value_or(fs::path(".")) / ".config" / "autostart";
}

// Backslash escapes and the doubled % are separate rules: /opt/a$b%c becomes "/opt/a\$b%%c",
// quotes included.
std::string quote_exec_argument(std::string_view argument) {
  std::string out = "\"";
  for (const char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

std::string escape_string_value(std::string_view value) {
  std::string out;
  for (const char c : value) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

namespace {

// Why `path` cannot stand in an Exec line, or nothing when it can.
std::optional<std::string> unwritable_path(std::string_view path) {
  // This also turns away an empty path.
  if (!path.starts_with('/')) return "it is not an absolute path";
  for (size_t pos = 0; pos < path.size();) {
    uint32_t cp = 0;
    const size_t len = core::unicode::decode_at(path, pos, cp);
    if (len == 0) return "it is not valid UTF-8";
    // A newline would end the Exec line and let the rest of the path be read as another key.
    if (cp < 0x20 || cp == 0x7F) return "it holds a control character";
    pos += len;
  }
  return std::nullopt;
}

}  // namespace

core::Result<std::string> entry_text(const fs::path& program) {
  const std::string path = program.string();
  if (std::optional<std::string> reason = unwritable_path(path)) {
    return core::Error(fmt::format("the program's path {} cannot be written into an autostart entry: {}",
                                   core::debug_quoted(path), *reason));
  }
  // Some launchers look for the program before they undo the %% escape and so never find a path with a %
  // in it; through env they look for env instead, and env gets the path as it is.
  const std::string command = (path.find('%') != std::string::npos ? "env " : "") + quote_exec_argument(path);
  // For /opt/a$b the quoted command holds \$ and the Exec line \\$, which a launcher undoes in the
  // reverse order.
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=murmelo\n"
      "Comment=murmelo - local voice dictation\n"
      "Exec={}\n"
      "Icon=murmelo\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      escape_string_value(command));
}

namespace {

// The temporary name an entry is written through: ".murmelo.desktop.{pid}.tmp".
constexpr std::string_view kTemporarySuffix = ".tmp";
std::string temporary_prefix() { return fmt::format(".{}.", kEntryName); }

}  // namespace

core::Status enable(const fs::path& program) {
  MURMELO_TRY_ASSIGN(const std::string text, entry_text(program));
  const fs::path dir = autostart_dir();
  if (core::Status made = core::create_dir_all(dir); !made)
    return std::move(made).error().context("mkdir " + core::path_text(dir));
  const fs::path path = dir / kEntryName;
  // The process id keeps two instances from sharing a temporary file and later tells the cleanup
  // whose file it was.
  const fs::path tmp = dir / fmt::format("{}{}{}", temporary_prefix(), ::getpid(), kTemporarySuffix);
  if (core::Status written = core::write_file_atomic(path, text, tmp); !written) {
    return std::move(written).error().context("write " + core::path_text(path));
  }
  return {};
}

core::Status disable() {
  const fs::path path = autostart_dir() / kEntryName;
  std::error_code ec;
  // A missing file sets no error, so disabling twice succeeds.
  fs::remove(path, ec);
  if (ec) return core::Error::from_os(ec.value()).context("remove " + core::path_text(path));
  return {};
}

bool is_enabled() {
  std::error_code ec;
  // A lookup that fails counts as not enabled.
  return fs::exists(autostart_dir() / kEntryName, ec);
}

bool remove_legacy_entry() {
  std::error_code ec;
  // True only when a file was really deleted; a missing one gives false.
  return fs::remove(autostart_dir() / kLegacyEntryName, ec) && !ec;
}

void remove_leftover_temporary_files() {
  const std::string prefix = temporary_prefix();
  core::remove_files_of_ended_processes(
      autostart_dir(),
      [&prefix](std::string_view name) -> std::optional<pid_t> {
        if (!name.starts_with(prefix) || !name.ends_with(kTemporarySuffix)) return std::nullopt;
        // From .murmelo.desktop.4711.tmp this cuts out 4711.
        return core::parse_pid(
            name.substr(prefix.size(), name.size() - prefix.size() - kTemporarySuffix.size()));
      },
      [](const fs::path&, const core::Error&) {});
}

}  // namespace murmelo::platform::autostart
