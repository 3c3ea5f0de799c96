#include "settings/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/fs.h"
#include "core/log.h"
#include "core/pool.h"
#include "settings/data_dir.h"
#include "settings/migrate.h"
#include "settings/settings_json.h"

namespace murmelo::settings {
namespace {

constexpr std::string_view kLogTarget = "murmelo_lib::settings";

std::atomic<uint64_t> SETTINGS_TMP_SEQ{0};

constexpr char kReadOnlyAtStart[] =
    "your settings were written by a newer version of murmelo \xE2\x80\x94 I'm keeping them safe and not "
    "saving "
    "changes from this build";
constexpr char kReadOnlyAfterMigration[] = "settings are read-only under a newer schema";

// Far beyond any real settings file; a larger one is not read into memory.
constexpr std::uint64_t kMaxSettingsBytes = 16 * 1024 * 1024;
constexpr char kNotARegularFile[] = "it is not a regular file";
constexpr char kTooLarge[] = "it is larger than 16 MiB";

// The file's bytes, or why it is refused unread (a pipe would block the start for ever, a link to a device
// such as /dev/zero would never end). Errors are the system's text; a folder gets the system's error of
// the read.
struct SettingsBytes {
  std::string data;
  std::optional<std::string> refusal;
};

core::Result<SettingsBytes> read_file(const std::filesystem::path& path) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return core::Error::from_os(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return core::Error::from_os(errno);
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return SettingsBytes{{}, kNotARegularFile};
  if (static_cast<std::uint64_t>(st.st_size) > kMaxSettingsBytes) return SettingsBytes{{}, kTooLarge};
  SettingsBytes out;
  // Room for the whole file where its size is known, so a large file is not copied as the text grows.
  if (S_ISREG(st.st_mode)) out.data.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Error::from_os(errno);
    }
    if (n == 0) break;
    out.data.append(buf, static_cast<size_t>(n));
    if (out.data.size() > kMaxSettingsBytes) return SettingsBytes{{}, kTooLarge};  // grew while read
  }
  return out;
}

// A file from before onboarding existed counts as customised when it differs from the defaults in a way
// only a user makes.
bool is_customised(const AppSettings& s) {
  const auto dictate = std::find_if(s.bindings.begin(), s.bindings.end(),
                                    [](const HotkeyConfig& b) { return b.action == HotkeyAction::Dictate; });
  if (dictate == s.bindings.end()) return true;
  if (dictate->virtual_key != 0 || dictate->modifier_keys != (kModCtrl | kModWin | kModNoRepeat)) return true;
  return !s.dictionary.empty() || !s.per_app_modes.empty() || !s.snippets.empty() ||
         !s.custom_prompts.empty() || s.is_push_to_talk_mode || s.use_ai_enhancement ||
         s.auto_start_on_login || s.model_downloaded;
}

// The process id in a temporary name "settings.json.{pid}-{seq}.tmp" of ours, or nothing for any other name.
std::optional<pid_t> temporary_file_owner(std::string_view name) {
  constexpr std::string_view kPrefix = "settings.json.";
  constexpr std::string_view kSuffix = ".tmp";
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return std::nullopt;
  name = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  const size_t dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view seq = name.substr(dash + 1);
  if (seq.empty() || !std::all_of(seq.begin(), seq.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return core::parse_pid(name.substr(0, dash));
}

// Removes the temporary files of saves whose process has ended (killed mid-save).
void remove_stale_temporary_files(const std::filesystem::path& folder) {
  core::remove_files_of_ended_processes(
      folder, temporary_file_owner, [](const auto& path, const core::Error& error) {
        core::log::warn(kLogTarget, fmt::format("couldn't remove the leftover temporary file {}: {}",
                                                core::path_text(path), error.to_string()));
      });
}

}  // namespace

core::FifoLock& SETTINGS_SAVE_LOCK() {
  static core::FifoLock lock;
  return lock;
}

core::Status write_settings_file(const std::filesystem::path& tmp, const std::filesystem::path& target,
                                 std::string_view bytes) {
  // A partial temporary file left by a failed write would hold on to the space a later save needs. The
  // settings name the user's prompts and words: the owner's to read only.
  return core::write_file_atomic(target, bytes, tmp, core::TempOnFailure::Remove, 0600);
}

core::Status save_settings(const AppSettings& settings, core::BlockingPool& pool) {
  if (SETTINGS_READ_ONLY.load()) return core::Error(kReadOnlyAtStart);
  if (auto dirs = ensure_data_dirs(); !dirs) return dirs;
  AppSettings copy = settings;
  migrate_settings(copy);
  if (SETTINGS_READ_ONLY.load()) return core::Error(kReadOnlyAfterMigration);
  std::string rendered = render_settings_json(copy);

  auto guard = SETTINGS_SAVE_LOCK().lock();
  const auto path = settings_file_path();
  const uint64_t seq = SETTINGS_TMP_SEQ.fetch_add(1);
  const auto tmp =
      path.parent_path() / fmt::format("{}.{}-{}.tmp", path.filename().string(), ::getpid(), seq);
  const auto target = settings_file_path();
  auto outcome = pool.spawn([tmp, target, bytes = std::move(rendered)] {
                       return write_settings_file(tmp, target, bytes);
                     })
                     .wait();
  if (!outcome) return outcome.error().to_error().context("settings save task");
  return std::move(outcome).value();
}

std::optional<std::filesystem::path> quarantine_corrupt_settings(const std::filesystem::path& path) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const auto moved = path.parent_path() / fmt::format("settings.corrupt-{}.json", seconds);
  if (::rename(path.c_str(), moved.c_str()) != 0) {
    const core::Error e = core::Error::from_os(errno);
    core::log::error(kLogTarget, fmt::format("couldn't quarantine corrupt settings {} -> {}: {}",
                                             core::path_text(path), core::path_text(moved), e.to_string()));
    return std::nullopt;
  }
  return moved;
}

core::Result<AppSettings> load_settings(core::BlockingPool& pool) {
  if (auto dirs = ensure_data_dirs(); !dirs) return std::move(dirs).error();
  const auto path = settings_file_path();
  remove_stale_temporary_files(path.parent_path());
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    core::log::info(kLogTarget,
                    fmt::format("no settings.json yet at {}; using defaults", core::path_text(path)));
    return AppSettings::defaults();
  }
  auto read = pool.spawn([path] { return read_file(path); }).wait();
  if (!read) return read.error().to_error().context("background task failed");
  if (!read.value()) return std::move(read).value().error().context("read " + core::path_text(path));

  AppSettings settings;
  SizesLeftOut left_out_reading;
  auto parsed = [&] {
    // The file's bytes are let go as soon as they are read.
    const SettingsBytes bytes = std::move(read).value().value();
    return bytes.refusal ? core::Result<AppSettings>(core::Error(*bytes.refusal))
                         : deserialize_app_settings(bytes.data, left_out_reading);
  }();
  if (parsed) {
    settings = std::move(parsed).value();
  } else {
    const std::string reason = parsed.error().to_string();
    if (auto moved = quarantine_corrupt_settings(path)) {
      core::log::error(
          kLogTarget, fmt::format("settings.json failed to parse ({}) \xE2\x80\x94 the broken file was moved "
                                  "to {} and defaults are in effect",
                                  reason, core::path_text(*moved)));
    } else {
      core::log::error(
          kLogTarget,
          fmt::format("settings.json failed to parse ({}) and could not be moved aside \xE2\x80\x94 using "
                      "defaults; the next save may overwrite it: {}",
                      reason, core::path_text(path)));
    }
    settings = AppSettings::defaults();
  }
  migrate_settings(settings);
  // An update never stores more than these limits allow, but the file may have been written by hand: held
  // whole, such a record would make every rule compile and every page load at start-up as large.
  if (const std::vector<std::string> left_out = fit_settings_sizes(settings, left_out_reading);
      !left_out.empty()) {
    core::log::warn(
        kLogTarget,
        fmt::format("settings.json is over the limits of a settings record, so part of it is left "
                    "out ({}); the next save writes what was kept",
                    fmt::join(left_out, "; ")));
  }
  core::log::info(kLogTarget, fmt::format("settings loaded from {}", core::path_text(path)));
  if (!settings.first_run_complete && is_customised(settings)) {
    core::log::info(kLogTarget,
                    "existing customization detected \xE2\x80\x94 marking first_run_complete=true");
    settings.first_run_complete = true;
    if (auto saved = save_settings(settings); !saved) {
      core::log::warn(kLogTarget,
                      "failed to persist first_run_complete migration: " + saved.error().to_string());
    }
  }
  return settings;
}

void reset_settings_store_for_tests() {
  SETTINGS_READ_ONLY.store(false);
  SETTINGS_TMP_SEQ.store(0);
}

}  // namespace murmelo::settings
