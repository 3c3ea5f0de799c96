// Unpacks the language-model server's release archive (ZIP) into a sibling ".partial" folder and moves it
// into place as the runtime folder with one rename, once the server program is known to be in it.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/error.h"

namespace murmelo::llm::sidecar {

// Extracts `archive` into `extraction_dir` and renames that to `runtime_dir`. Entries are written by our
// own code: folders and regular files only (link entries are skipped), no permissions or times from the
// archive, no path outside the extraction folder. Each entry is held to the size it declares and the whole
// archive to `max_unpacked_bytes`; passing either removes the extraction folder ("write {path}: …"). The
// server program must come out directly in the extraction folder; it is made executable. Blocking.
core::Status unzip_llama_server(const std::filesystem::path& archive,
                                const std::filesystem::path& extraction_dir,
                                const std::filesystem::path& runtime_dir, uint64_t max_unpacked_bytes);

// The relative path an entry name may be written to, or nothing when the name is unsafe: a NUL, a root, a
// drive prefix, or a ".." that climbs out of the extraction folder. Both '/' and '\' separate components.
std::optional<std::filesystem::path> safe_entry_path(std::string_view name);

}  // namespace murmelo::llm::sidecar
