// Writes small ZIP archives for tests with libarchive's writer: files (stored or deflated), folders and
// symbolic links, under any entry name.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <string>
#include <vector>

namespace murmelo::testing {

struct ZipEntry {
  enum class Kind { File = 1, Folder, Link };
  std::string name;
  std::string data;  // file bytes, or the link's target
  Kind kind = Kind::File;
};

// The archive's bytes. `deflate` false stores the files uncompressed.
inline std::string make_zip(const std::vector<ZipEntry>& entries, bool deflate = true) {
  std::vector<char> buffer(1 << 22);
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  if (deflate) {
    archive_write_zip_set_compression_deflate(a);
  } else {
    archive_write_zip_set_compression_store(a);
  }
  archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
  for (const ZipEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    switch (e.kind) {
      case ZipEntry::Kind::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0777);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        break;
      case ZipEntry::Kind::Folder:
        archive_entry_set_filetype(entry, AE_IFDIR);
        archive_entry_set_perm(entry, 0755);
        break;
      case ZipEntry::Kind::Link:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_perm(entry, 0777);
        archive_entry_set_symlink(entry, e.data.c_str());
        break;
    }
    archive_write_header(a, entry);
    if (e.kind == ZipEntry::Kind::File && !e.data.empty())
      archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buffer.data(), used);
}

}  // namespace murmelo::testing
