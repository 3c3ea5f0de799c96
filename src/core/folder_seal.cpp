/*
 * Records a folder's regular files as lines of size and relative path below a fixed header, and
 * later checks the folder against that list. seal_folder walks the tree before it writes the seal;
 * folder_sealed returns false at the first line that fails to parse or match. Files added after
 * sealing go unnoticed, since only listed ones are checked.
 */
#include "core/folder_seal.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdint>
#include <fstream>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "core/fs.h"

namespace murmelo::core {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHeader = "murmelo folder seal 1\n";
// A seal lists a handful of files; anything bigger is not one of ours.
constexpr std::uintmax_t kSealMaxBytes = 1024 * 1024;

}  // namespace

Status seal_folder(const fs::path& folder) {
  std::string text(kHeader);
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, ec);
  if (ec) return Error::from_os(ec.value());
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return Error::from_os(ec.value());
    const fs::path& path = it->path();
    // is_regular_file follows links, so links need their own test; folder_sealed uses lstat and
    // would reject one.
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    const std::string relative = path.lexically_relative(folder).generic_string();
    if (relative == kFolderSealName) continue;
    if (relative.find('\n') != std::string::npos) {
      return Error(
          fmt::format("the file name \"{}\" has a line break, which the seal cannot list", relative));
    }
    const std::uintmax_t size = it->file_size(ec);
    if (ec) return Error::from_os(ec.value());
    text += fmt::format("{} {}\n", size, relative);
  }
  // A failed increment turns the iterator into the end iterator and leaves the loop, so a walk cut
  // short is caught here.
  if (ec) return Error::from_os(ec.value());
  const fs::path seal = folder / kFolderSealName;
  return write_file_atomic(seal, text, folder / (std::string(kFolderSealName) + ".tmp"));
}

bool folder_sealed(const fs::path& folder) {
  const fs::path seal = folder / kFolderSealName;
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(seal, ec)) || fs::file_size(seal, ec) > kSealMaxBytes || ec) {
    return false;
  }
  std::ifstream in(seal, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  if (!in.good() && !in.eof()) return false;
  // The closing line feed rules out a list cut mid-line and guarantees that each find below
  // succeeds.
  if (!text.starts_with(kHeader) || !text.ends_with('\n')) return false;
  std::string_view rest = std::string_view(text).substr(kHeader.size());
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    // Splits at the first space, so names may hold spaces: "12 my file.txt" gives 12 and "my
    // file.txt".
    const size_t space = line.find(' ');
    if (space == std::string_view::npos || space + 1 >= line.size()) return false;
    std::uintmax_t size = 0;
    const auto [ptr, err] = std::from_chars(line.data(), line.data() + space, size);
    // A size that overflows, or has stray characters before the space, fails.
    if (err != std::errc() || ptr != line.data() + space) return false;
    struct stat st {};
    const fs::path file = folder / std::string(line.substr(space + 1));
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (static_cast<std::uintmax_t>(st.st_size) != size) return false;
  }
  return true;
}

}  // namespace murmelo::core
