/*
 * Installs the speech model named on the command line, fetching only the files that are not there
 * yet. main brackets the work with libcurl's global setup and cleanup; run resolves the name,
 * stops early if the bundle is installed, and prepares the folder; install downloads the catalogue
 * rows one after another and then checks the bundle as a whole. The first failure ends the run,
 * and folders it created are taken back if they are still empty.
 */
#include "pullweight/run.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include "catalogue/download.h"
#include "core/console_entry.h"
#include "core/fs.h"
#include "core/utf8.h"

namespace murmelo::pullweight {
namespace {

// Each line goes out whole and at once, also when standard output is a pipe or a file.
void print_line(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// A file that cannot be examined gives no length, just like a missing one, and install then
// fetches it.
std::optional<uint64_t> file_length(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

// The folders that creating `folder` makes: it and each missing parent, deepest first.
std::vector<std::filesystem::path> missing_folders(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> missing;
  std::error_code ec;
  // For /a/b/c where only /a exists, the result is /a/b/c, then /a/b. A relative path ends at its
  // empty parent.
  for (std::filesystem::path p = folder; !p.empty(); p = p.parent_path()) {
    // A folder whose existence cannot be determined is left off the list, so it is not removed
    // later as one of ours.
    if (std::filesystem::exists(p, ec) || ec) break;
    missing.push_back(p);
    // The root is its own parent; without this test the loop would not end there.
    if (p == p.parent_path()) break;
  }
  return missing;
}

// Takes back the folders a failed run made while they are still empty, deepest first: what stays is what an
// earlier run or this one put in them.
void remove_if_empty(const std::vector<std::filesystem::path>& made) {
  for (const std::filesystem::path& p : made) {
    std::error_code ec;
    // remove takes a directory only when it is empty, and one that stays keeps its parents
    // non-empty, so going on would be pointless.
    if (!std::filesystem::remove(p, ec)) return;
  }
}

}  // namespace

// Case, dashes and underscores do not matter: "Parakeet-V3" and "parakeet_v3" both become
// "parakeetv3". Other spellings must match a listed key in full.
std::optional<settings::AsrModel> parse_model_arg(std::string_view arg) {
  std::string key;
  for (const char c : arg) {
    if (c == '-' || c == '_') continue;
    key += core::utf8::ascii_lower(c);
  }
  if (key == "v2" || key == "parakeetv2" || key == "parakeeten") return settings::AsrModel::ParakeetEn;
  if (key == "v3" || key == "parakeetv3" || key == "parakeetmulti") return settings::AsrModel::ParakeetMulti;
  if (key == "omni" || key == "omnilingual") return settings::AsrModel::OmniLingual;
  if (key == "whisper" || key == "whisperturbo") return settings::AsrModel::WhisperTurbo;
  return std::nullopt;
}

core::Error unknown_model_error(std::string_view arg) {
  // The report is UTF-8: bytes that are not are shown as U+FFFD.
  return core::Error(fmt::format("unknown model: {}", core::utf8::lossy(arg)));
}

bool counts_as_present(uint64_t length, uint64_t catalogue_size) {
  // Without a catalogue size there is nothing to compare with, so a file of any length counts,
  // even an empty one.
  if (catalogue_size == 0) return true;
  // 10 × length > 9 × size without overflow: length > floor(9 × size / 10) = size − ceil(size / 10).
  const uint64_t tenth_up = catalogue_size / 10 + (catalogue_size % 10 != 0 ? 1 : 0);
  // For a size of 105, tenth_up is 11 and the limit 94: a length of 95 passes (950 > 945), 94 does
  // not (940 < 945).
  return length > catalogue_size - tenth_up;
}

uint64_t plan_megabytes(std::span<const catalogue::ModelFileSpec> rows) {
  uint64_t total = 0;
  for (const catalogue::ModelFileSpec& row : rows) total += row.size;
  // The bytes are summed before the shift, so small files still add up; the result is rounded down
  // to whole units of 1,048,576 bytes.
  return total >> 20;
}

namespace {

// Fetches the model's missing files into `folder`, which exists, and checks the bundle.
core::Status install(settings::AsrModel model, const std::filesystem::path& folder, const RunConfig& config) {
  const std::string_view model_name = settings::asr_model_name(model);
  const std::span<const catalogue::ModelFileSpec> rows = config.catalogue(model);
  const size_t n = rows.size();
  print_line(fmt::format("pullweight: {} — {} files, ~{} MB", model_name, n, plan_megabytes(rows)));

  MURMELO_TRY_ASSIGN(net::HttpClient client, net::HttpClient::build(config.limits, "murmelo-pullweight"));

  size_t position = 0;
  for (const catalogue::ModelFileSpec& row : rows) {
    ++position;
    const std::filesystem::path destination = folder / row.name;
    // A download gets its final name only after it is complete, so files finished before a failure
    // are skipped here on the next run.
    if (const std::optional<uint64_t> length = file_length(destination);
        length && counts_as_present(*length, row.size)) {
      print_line(fmt::format("  [{}/{}] {} — already here", position, n, row.name));
      continue;
    }
    print_line(fmt::format("  [{}/{}] {}", position, n, row.name));
    MURMELO_TRY_STATUS(
        fetch_file(client, row.name, row.url, row.sha256, destination, catalogue::transfer_ceiling(row)));
  }

  const std::string dir = core::path_text(folder);
  // Checked even when every file was skipped, since a length within the tolerance does not prove
  // that the bundle is usable.
  if (!asr::bundle_installed(model)) {
    return core::Error(
        fmt::format("{} downloaded but the bundle is still incomplete at {}", model_name, dir));
  }
  print_line("");
  print_line(fmt::format("pullweight: {} installed at {}", model_name, dir));
  return {};
}

}  // namespace

core::Status run(std::span<const std::string> args, const RunConfig& config) {
  if (args.empty()) return core::Error(std::string(kUsage));
  const std::string& arg = args.front();
  const std::optional<settings::AsrModel> model = parse_model_arg(arg);
  if (!model) return unknown_model_error(arg);
  const std::string_view model_name = settings::asr_model_name(*model);

  if (asr::bundle_installed(*model)) {
    print_line(fmt::format("{} is already installed", model_name));
    return {};
  }

  const std::filesystem::path folder = asr::model_folder(*model);
  // Must be taken before mkdir_all, after which nothing would be missing and a failed run could
  // not tell its own folders from older ones.
  const std::vector<std::filesystem::path> made = missing_folders(folder);
  core::Status installed = core::mkdir_all(folder);
  if (installed) installed = install(*model, folder, config);
  if (!installed) remove_if_empty(made);
  return installed;
}

core::Status main(std::span<const std::string> args, const RunConfig& config) {
  if (const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    core::internal_fault(fmt::format("Failed building the Runtime: {}", curl_easy_strerror(rc)));
  }
  // The HTTP client lives inside install, so it is destroyed before the global cleanup below, as
  // libcurl requires of its handles.
  core::Status outcome = run(args, config);
  curl_global_cleanup();
  return outcome;
}

}  // namespace murmelo::pullweight
