// The asset scheme: how a page addresses a recording ("asset://localhost/" + the whole absolute path
// percent-encoded as one component) and which files it may read (regular files inside the recordings
// folder, judged on the resolved path so neither ".." nor a link leads out).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace murmelo::shell {

inline constexpr char kAssetScheme[] = "asset";
inline constexpr char kAssetOrigin[] = "asset://localhost";

// Every byte outside A-Z a-z 0-9 - _ . ~ as %XX.
std::string percent_encode_component(std::string_view text);
// nullopt for a broken escape or an encoded NUL.
std::optional<std::string> percent_decode(std::string_view text);

// The address under which a page may load `path`.
std::string asset_url_for(const std::filesystem::path& path);

// The file an asset address names, resolved, when it is a regular file inside `root` (itself resolved).
// Query and fragment are ignored. Every refusal gives the same error, so a page learns nothing about
// files it may not read.
core::Result<std::filesystem::path> resolve_asset_uri(std::string_view uri,
                                                      const std::filesystem::path& root);

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
  bool operator==(const ByteRange&) const = default;
};

enum class RangeKind { Whole = 1, Partial, Unsatisfiable };

struct RangeAnswer {
  RangeKind kind = RangeKind::Whole;
  ByteRange range;
};

// A "Range" header against a file of `size` bytes: one "bytes=first-last", "bytes=first-" or
// "bytes=-suffix" range is honoured (clipped to the file); a header we do not understand serves the whole
// file; a range that starts past the end is unsatisfiable.
RangeAnswer parse_range(std::optional<std::string_view> header, std::uint64_t size);

}  // namespace murmelo::shell
