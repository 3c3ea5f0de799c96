// Fuzz target for the model archive extraction: whatever the archive holds, nothing is written outside
// the destination folder and nothing in it is a link.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "catalogue/extract.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// Aborting makes the fuzzer keep the input as a crash. Links found inside the destination are
// reported this way too.
[[noreturn]] void escaped(const fs::path& p) {
  std::fprintf(stderr, "extraction left its folder: %s\n", p.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One folder serves all inputs of the process, so each run first clears the sandbox; otherwise a
  // leftover could be blamed on the wrong input.
  static const murmelo::testing::TempDir scratch("murmelo-fuzz");
  const fs::path& base = scratch.path();
  const fs::path sandbox = base / "sandbox";
  const fs::path archive = sandbox / "archive.tar.bz2.part";
  const fs::path destination = sandbox / "model";
  std::error_code ec;
  fs::remove_all(sandbox, ec);
  fs::create_directories(sandbox);
  {
    // The inner block closes the stream, so all bytes are in the file before extraction opens it.
    std::ofstream out(archive, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const murmelo::catalogue::DownloadContext ctx{nullptr, murmelo::core::CancelFlag()};
  (void)murmelo::catalogue::extract_model_archive(
      archive, destination, ctx, murmelo::catalogue::UnpackLimits(uint64_t{64} * 1024 * 1024));

  // Catches an entry such as "../x", one level above the destination; the next loop catches
  // "../../x", two levels above.
  for (const auto& e : fs::directory_iterator(sandbox)) {
    if (e.path() != archive && e.path() != destination) escaped(e.path());
  }
  for (const auto& e : fs::directory_iterator(base)) {
    if (e.path() != sandbox) escaped(e.path());
  }
  if (fs::exists(destination)) {
    // Doesn't follow folder links by default, so a linked folder shows up as a link itself.
    for (const auto& e : fs::recursive_directory_iterator(destination)) {
      if (e.is_symlink()) escaped(e.path());
    }
  }
  return 0;
}
