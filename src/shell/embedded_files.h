// The web UI's files, compiled into the program Brotli-compressed, and their lookup.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace murmelo::shell {

struct EmbeddedFile {
  std::string_view key;   // the path under the app origin, beginning with "/"
  std::string_view mime;  // media type from the file's extension
  std::size_t unpacked_size = 0;
  std::string_view packed;  // Brotli stream
};

// The generated table (sorted by key) and the 'sha256-…' sources of its scripts.
const std::vector<EmbeddedFile>& embedded_files();
const std::vector<std::string_view>& embedded_script_hashes();

struct ServedFile {
  std::string_view key;
  std::string_view mime;
  std::string bytes;
};

// Finds `path` in `files`: exactly, then with ".html" appended, then with "/index.html" appended, and
// finally "/index.html" itself. Decompresses the file anew on every call. Fails only when the table has
// no "/index.html" or a stored stream is damaged.
core::Result<ServedFile> lookup_file(const std::vector<EmbeddedFile>& files, std::string_view path);

// The policy sent with HTML pages: `base` with every hash added to its script-src directive.
std::string policy_with_hashes(std::string_view base, const std::vector<std::string_view>& hashes);

}  // namespace murmelo::shell
