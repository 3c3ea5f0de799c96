/*
 * Lists a ZIP archive's names from its raw bytes. find_directory searches the end of the file for
 * the end record and returns where the central directory lies; zip_stored_names then reads the
 * directory and walks its entries, checking each against the bytes left. Positions and sizes taken
 * from the archive are compared with the file's real length before they are used to read.
 * local_offset supplies the key by which the names are sorted and repeats dropped.
 */
#include "llm/zip_names.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string_view>
#include <utility>

namespace murmelo::llm::sidecar {
namespace {

// The marks are written as little-endian numbers: 0x06054b50 lies in the file as the bytes 50 4b
// 05 06, which begin with "PK".
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kEnd64LocatorSignature = 0x07064b50;
constexpr uint32_t kEnd64Signature = 0x06064b50;
constexpr uint32_t kEntrySignature = 0x02014b50;
constexpr std::size_t kEndBytes = 22;
constexpr std::size_t kEnd64LocatorBytes = 20;
constexpr std::size_t kEnd64Bytes = 56;
constexpr std::size_t kEntryBytes = 46;
constexpr std::size_t kMaxCommentBytes = 0xFFFF;
constexpr uint16_t kZip64Extra = 0x0001;
constexpr uint32_t kSaturated32 = 0xFFFFFFFF;

// Goes from the highest byte down, so the bytes 34 12 with width 2 give 0x1234. The caller must
// make sure that at + width lies inside the bytes; nothing is checked here.
uint64_t le(std::string_view bytes, std::size_t at, std::size_t width) {
  uint64_t value = 0;
  for (std::size_t i = width; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

core::Error damaged(std::string_view detail) {
  return core::Error("invalid Zip archive: " + std::string(detail));
}

core::Result<std::string> read_at(int fd, uint64_t offset, std::size_t size) {
  std::string out(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    // pread may return less than asked, so the loop goes on from what is done. The result has
    // exactly the requested size or is an error.
    const ssize_t n = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Error::from_os(errno).context("i/o error");
    if (n == 0) return damaged("unexpected end of file");
    done += static_cast<std::size_t>(n);
  }
  return out;
}

struct Directory {
  uint64_t offset = 0;  // where it lies in the file
  uint64_t size = 0;
  uint64_t entries = 0;
};

// Finds the end record (the last one, past which only its comment may lie) and, where it is saturated,
// its 64-bit form.
core::Result<Directory> find_directory(int fd, uint64_t file_size) {
  if (file_size < kEndBytes) return damaged("no central directory found");
  // The comment's length is a 16-bit field, so the end record starts within the last 22 + 65535
  // bytes.
  const uint64_t tail_size = std::min<uint64_t>(file_size, kEndBytes + kMaxCommentBytes);
  const uint64_t tail_start = file_size - tail_size;
  MURMELO_TRY_ASSIGN(const std::string tail, read_at(fd, tail_start, static_cast<std::size_t>(tail_size)));
  // Starts one past the last place a whole record fits, because the condition lowers it before the
  // body runs: a tail of 22 bytes starts at 1 and tests only offset 0.
  for (std::size_t at = tail.size() - kEndBytes + 1; at-- > 0;) {
    if (le(tail, at, 4) != kEndSignature) continue;
    Directory dir{le(tail, at + 16, 4), le(tail, at + 12, 4), le(tail, at + 10, 2)};
    // The directory is expected to end here. With end_at 1000, size 200 and offset 700, 100 bytes
    // lie in front of the archive and the offset becomes 800.
    const uint64_t end_at = tail_start + at;
    if (dir.entries == 0xFFFF || dir.size == kSaturated32 || dir.offset == kSaturated32) {
      if (end_at < kEnd64LocatorBytes) return damaged("no zip64 end of central directory locator");
      MURMELO_TRY_ASSIGN(const std::string locator,
                         read_at(fd, end_at - kEnd64LocatorBytes, kEnd64LocatorBytes));
      if (le(locator, 0, 4) != kEnd64LocatorSignature) return damaged("no zip64 end of central directory");
      const uint64_t end64_at = le(locator, 8, 8);
      // Subtracting after the first comparison cannot wrap, whereas adding the record's size to a
      // huge offset could.
      if (end64_at > file_size || file_size - end64_at < kEnd64Bytes) {
        return damaged("zip64 end of central directory out of range");
      }
      MURMELO_TRY_ASSIGN(const std::string end64, read_at(fd, end64_at, kEnd64Bytes));
      if (le(end64, 0, 4) != kEnd64Signature) return damaged("no zip64 end of central directory");
      dir = {le(end64, 48, 8), le(end64, 40, 8), le(end64, 32, 8)};
      return dir;
    }
    // Data put in front of the archive (a self-extracting stub) shifts every offset by its length.
    if (dir.size <= end_at && dir.offset + dir.size < end_at) dir.offset = end_at - dir.size;
    return dir;
  }
  return damaged("no central directory found");
}

// The local header offset of an entry whose 32-bit field is saturated, from its zip64 extra field.
uint64_t local_offset(std::string_view entry, std::string_view extra) {
  uint64_t offset = le(entry, 42, 4);
  if (offset != kSaturated32) return offset;
  for (std::size_t at = 0; at + 4 <= extra.size();) {
    const uint64_t id = le(extra, at, 2);
    const std::size_t size = static_cast<std::size_t>(le(extra, at + 2, 2));
    // A field that claims more than is left is clipped; the next position then lies past the end
    // and the loop stops.
    const std::string_view field = extra.substr(at + 4, std::min(size, extra.size() - at - 4));
    at += 4 + size;
    if (id != kZip64Extra) continue;
    // Only the saturated sizes are present, in this order, before the offset.
    std::size_t skip = 0;
    // With both sizes saturated the offset is read at byte 16 of the field, with one at 8, with
    // none at 0. A field too short for it leaves the saturated value as the result.
    if (le(entry, 24, 4) == kSaturated32) skip += 8;
    if (le(entry, 20, 4) == kSaturated32) skip += 8;
    if (field.size() >= skip + 8) offset = le(field, skip, 8);
    break;
  }
  return offset;
}

}  // namespace

core::Result<std::vector<std::string>> zip_stored_names(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return core::Error::from_os(errno).context("i/o error");
  const uint64_t file_size = static_cast<uint64_t>(st.st_size);
  MURMELO_TRY_ASSIGN(const Directory dir, find_directory(fd, file_size));
  // The directory is read whole only once it is known to lie inside the file.
  if (dir.offset > file_size || dir.size > file_size - dir.offset) {
    return damaged("central directory out of range");
  }
  MURMELO_TRY_ASSIGN(const std::string bytes, read_at(fd, dir.offset, static_cast<std::size_t>(dir.size)));

  std::vector<std::pair<uint64_t, std::string>> entries;
  std::size_t at = 0;
  for (uint64_t i = 0; i < dir.entries; ++i) {
    // The position never passes the end, since each entry's full length is checked before stepping
    // over it, so the subtraction cannot wrap.
    if (bytes.size() - at < kEntryBytes || le(bytes, at, 4) != kEntrySignature) {
      return damaged("central directory entry cut short");
    }
    const std::string_view entry(bytes.data() + at, kEntryBytes);
    const std::size_t name_size = static_cast<std::size_t>(le(entry, 28, 2));
    const std::size_t extra_size = static_cast<std::size_t>(le(entry, 30, 2));
    const std::size_t comment_size = static_cast<std::size_t>(le(entry, 32, 2));
    if (bytes.size() - at - kEntryBytes < name_size + extra_size + comment_size) {
      return damaged("central directory entry cut short");
    }
    // Copied by length, so a NUL inside the name is kept.
    std::string name = bytes.substr(at + kEntryBytes, name_size);
    const std::string_view extra(bytes.data() + at + kEntryBytes + name_size, extra_size);
    entries.emplace_back(local_offset(entry, extra), std::move(name));
    at += kEntryBytes + name_size + extra_size + comment_size;
  }

  // Entries with the same offset keep their directory order, so the loop below keeps the one
  // listed first. Offsets are only compared with each other, so data in front of the archive does
  // not matter.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0 && entries[i].first == entries[i - 1].first) continue;
    names.push_back(std::move(entries[i].second));
  }
  return names;
}

}  // namespace murmelo::llm::sidecar
