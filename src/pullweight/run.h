// pullweight: installs one speech model into the data home from the catalogue, file by file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "asr/model_files.h"
#include "catalogue/catalogue.h"
#include "core/error.h"
#include "pullweight/fetch.h"

namespace murmelo::pullweight {

inline constexpr std::string_view kUsage =
    "usage: pullweight <whisper-turbo|parakeet-v2|parakeet-v3|omnilingual>";

// What the run fetches and how long a transfer may stall. The tool itself always uses the built-in
// catalogue and the default limits; the test harness hands in rows on a loopback server.
struct RunConfig {
  std::function<std::span<const catalogue::ModelFileSpec>(settings::AsrModel)> catalogue =
      catalogue::catalogue_files;
  net::TransferLimits limits;
};

// The model the argument names: ASCII letters lower-cased, hyphens and underscores dropped, then compared
// whole with the aliases. CohereTranscribe has none.
std::optional<settings::AsrModel> parse_model_arg(std::string_view arg);

// "unknown model: {arg}", the argument as typed.
core::Error unknown_model_error(std::string_view arg);

// A file at the destination counts as present when the catalogue size is 0 or the file is strictly larger
// than 90 % of it.
bool counts_as_present(uint64_t length, uint64_t catalogue_size);

// The plan line's figure: the sum of the rows' sizes in whole MiB.
uint64_t plan_megabytes(std::span<const catalogue::ModelFileSpec> rows);

// The install run. `args` are the arguments after the program path; only the first is read.
core::Status run(std::span<const std::string> args, const RunConfig& config);

// Sets up the HTTP client's process-wide state, runs the install and tears it down again. A failing set-up
// is an internal fault ("Failed building the Runtime: ...", exit code 101).
core::Status main(std::span<const std::string> args, const RunConfig& config);

}  // namespace murmelo::pullweight
