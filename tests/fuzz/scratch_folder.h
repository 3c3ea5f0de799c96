// The scratch folder of a fuzz target's process: made below the system's temporary folder on first use and
// removed, with everything in it, when the process ends.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <stdlib.h>

namespace murmelo::fuzz {

class ScratchFolder {
 public:
  explicit ScratchFolder(const char* prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::fprintf(stderr, "no scratch folder could be made at %s\n", tmpl.c_str());
      std::abort();
    }
    path_ = tmpl;
  }
  // Runs while the path is still whole: a static's own destructor, not a handler that outlives it.
  ~ScratchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace murmelo::fuzz
