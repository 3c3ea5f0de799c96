// The signed updater: asking the update endpoint for the newest release, checking a downloaded package's
// minisign signature (Ed25519) against the configured public key, and installing it.
//
// Install on Linux: the package is the program file itself. It is downloaded into the data home's
// "updates" folder, its signature is verified, and only then does it replace the running executable
// (written beside it and renamed over it). Nothing is replaced when the signature does not verify.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "shell/app_config.h"

namespace murmelo::core {
class BlockingPool;
}

namespace murmelo::shell {

struct ReleaseEntry {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;  // Base64 of the whole minisign signature file
  nlohmann::json raw;
};

// Reads a release entry: `version`, optional `notes`, optional `pub_date` (RFC 3339), and `url` with
// `signature` under platforms[target] or, for a one-package entry, at the top level.
core::Result<ReleaseEntry> parse_release_entry(const nlohmann::json& entry, std::string_view target);

// True when `offered` is a newer semantic version than `running` (pre-releases order below their
// release; build metadata is ignored). A version that does not parse is an error.
core::Result<bool> is_newer_version(std::string_view offered, std::string_view running);

// Checks `data` against a minisign signature file (Base64, as release entries carry it) and a public key
// file (Base64, as the configuration holds it): the key ids must match and both the signature and the
// trusted comment's global signature must verify. Accepts plain and pre-hashed (BLAKE2b) signatures.
// Gives the verified trusted comment.
core::Result<std::string> verify_minisign(std::string_view pubkey_base64, std::string_view signature_base64,
                                          std::string_view data);

// A verified trusted comment must name the release it signs, as "version:{version}" and "file:{name}"
// among its fields (separated by tabs or spaces): the version must be the offered one and newer than
// `running`, the file the last segment of the package's address. A package signed for an older release
// is never installed in place of a newer one, whatever the entry offers.
core::Status check_signed_release(std::string_view trusted_comment, const ReleaseEntry& entry,
                                  std::string_view running);

// Asks the first endpoint (HTTPS only) for its release entry within `timeout`, the request running on
// `pool`; nothing when it answers 204 or offers a release that is not newer than `running`.
core::Result<std::optional<ReleaseEntry>> check_for_update(const UpdaterConfig& config,
                                                           std::string_view running,
                                                           std::chrono::milliseconds timeout,
                                                           core::BlockingPool& pool);

struct UpdateProgress {
  enum class Kind { Started = 1, Progress, Finished } kind = Kind::Started;
  std::optional<std::uint64_t> content_length;  // Started
  std::uint64_t chunk_length = 0;               // Progress
};

// Downloads the entry's package (HTTPS only, at most `config.max_package_bytes`, streamed to a file),
// verifies it and its signed release against `running`, and replaces `program` with it. The downloaded
// file is removed however this ends.
core::Status download_and_install(const UpdaterConfig& config, const ReleaseEntry& entry,
                                  std::string_view running, const std::filesystem::path& program,
                                  const std::function<void(const UpdateProgress&)>& progress);

}  // namespace murmelo::shell
