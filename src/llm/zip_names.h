// The entry names of a ZIP archive exactly as stored, read from its central directory. A reader library
// hands names over as C strings, which end at the first NUL: a name with a NUL inside is only visible here.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace murmelo::llm::sidecar {

// The stored names, one per entry, in the order of the entries' local headers (the order a seeking reader
// visits them in; of entries sharing one local header only the first counts). Reads through `fd` with
// positioned reads, so the descriptor's offset is left alone.
core::Result<std::vector<std::string>> zip_stored_names(int fd);

}  // namespace murmelo::llm::sidecar
