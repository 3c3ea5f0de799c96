// Extracts arbitrary bytes as the server archive into a scratch folder and checks that nothing lands
// outside it and that no link is ever made.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "llm/server_archive.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

const fs::path& scratch() {
  static const murmelo::testing::TempDir folder("murmelo-fuzz-zip");
  return folder.path();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const fs::path root = scratch();
  const fs::path bin = root / "home" / "bin";
  std::error_code ec;
  fs::remove_all(root / "home", ec);
  fs::create_directories(bin, ec);
  const fs::path archive = bin / "llama-b10199.zip";
  std::ofstream(archive, std::ios::binary)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  (void)murmelo::llm::sidecar::unzip_llama_server(archive, bin / "llama-b10199.partial", bin / "llama-b10199",
                                                  64 * 1024 * 1024);

  // Only the archive, the extraction folder and the runtime folder may exist in bin, and no links anywhere.
  for (const auto& entry : fs::directory_iterator(bin, ec)) {
    const std::string name = entry.path().filename().string();
    if (name != "llama-b10199.zip" && name != "llama-b10199.partial" && name != "llama-b10199") std::abort();
  }
  for (const auto& entry : fs::recursive_directory_iterator(root / "home", ec)) {
    if (entry.is_symlink()) std::abort();
  }
  if (fs::directory_iterator(root, ec) != fs::directory_iterator() &&
      std::distance(fs::directory_iterator(root, ec), fs::directory_iterator()) != 1) {
    std::abort();
  }
  return 0;
}
