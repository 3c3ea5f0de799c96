// Builds small bzip2-compressed tar archives for tests, entry by entry, with whatever paths and entry
// kinds a test needs (including hostile ones a real tar tool would refuse to write).
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace murmelo::testing {

// Gathers entries in call order and builds the archive only when bytes or write_to runs. The
// chained calls go through add, which stores an Entry and returns the builder itself; bytes walks
// that list without changing it, so one builder can give both the compressed and the plain form.
// libarchive hands its output to append in pieces, and append grows the string passed as client
// data. The static bzip2 and ustar_header ignore the entry list and serve streams put together by
// hand.
class TarBuilder {
 public:
  enum class Kind { File, Folder, Symlink, Hardlink, Fifo, Sparse };

  TarBuilder& folder(std::string path) { return add({std::move(path), Kind::Folder, {}, {}}); }
  TarBuilder& file(std::string path, std::string data) {
    return add({std::move(path), Kind::File, std::move(data), {}});
  }
  TarBuilder& symlink(std::string path, std::string to) {
    return add({std::move(path), Kind::Symlink, {}, std::move(to)});
  }
  TarBuilder& hardlink(std::string path, std::string to) {
    return add({std::move(path), Kind::Hardlink, {}, std::move(to)});
  }
  TarBuilder& fifo(std::string path) { return add({std::move(path), Kind::Fifo, {}, {}}); }
  // A sparse file of `real_size` bytes whose only data is `data` at offset 0; the rest is one hole.
  TarBuilder& sparse(std::string path, uint64_t real_size, std::string data) {
    Entry e{std::move(path), Kind::Sparse, std::move(data), {}};
    // Header size and stored data are kept apart: real_size 1000000 with data "abc" announces
    // 1000000 bytes and one extent of 3 bytes at offset 0.
    e.real_size = real_size;
    return add(std::move(e));
  }

  // `raw` compressed with bzip2 as it stands: for tar streams written by hand.
  static std::string bzip2(std::string_view raw) {
    archive* a = archive_write_new();
    archive_write_set_format_raw(a);
    archive_write_add_filter_bzip2(a);
    std::string out;
    if (archive_write_open(a, &out, nullptr, append, nullptr) != ARCHIVE_OK) fail(a);
    // The raw format writes no header of its own but still wants one regular-file entry before it
    // takes data; the entry needs no path, as none is stored.
    archive_entry* entry = archive_entry_new();
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_size(entry, static_cast<la_int64_t>(raw.size()));
    if (archive_write_header(a, entry) != ARCHIVE_OK) fail(a);
    if (!raw.empty() && archive_write_data(a, raw.data(), raw.size()) < 0) fail(a);
    archive_entry_free(entry);
    // Closing flushes what the bzip2 filter still holds, so out is complete only after this.
    if (archive_write_close(a) != ARCHIVE_OK) fail(a);
    archive_write_free(a);
    return out;
  }

  // A ustar header block for a regular file of `size` bytes (at most 8 GiB - 1), checksum included.
  static std::string ustar_header(std::string_view path, uint64_t size) {
    // Starts as one 512-byte block of NULs, so fields not set below read as empty. The path may
    // have at most 100 bytes, because the mode field begins at offset 100.
    std::string h(512, '\0');
    h.replace(0, path.size(), path);
    // Fills width - 1 digits from the right, padded with zeros, and leaves the field's last byte
    // as it was, normally the closing NUL. A size of 1000 in the 12-byte field becomes
    // 00000001750.
    auto octal = [&](size_t at, size_t width, uint64_t value) {
      std::string digits(width - 1, '0');
      for (size_t i = width - 1; i-- > 0; value >>= 3) digits[i] = static_cast<char>('0' + (value & 7));
      h.replace(at, width - 1, digits);
    };
    octal(100, 8, 0644);
    octal(108, 8, 0);
    octal(116, 8, 0);
    octal(124, 12, size);
    octal(136, 12, 0);
    h[156] = '0';
    // The explicit length keeps the NUL inside the magic; a plain literal would end after five
    // characters and shrink the block to 511 bytes.
    h.replace(257, 6, std::string("ustar\0", 6));
    h.replace(263, 2, "00");
    // The checksum is defined over the header with its own field read as eight spaces, so this
    // comes after the other fields and before the sum.
    h.replace(148, 8, "        ");
    unsigned sum = 0;
    // Bytes are summed unsigned; where char is signed, a path byte above 0x7f would otherwise be
    // subtracted.
    for (char c : h) sum += static_cast<unsigned char>(c);
    octal(148, 7, sum);
    return h;
  }

  // The archive's bytes, bzip2-compressed (or plain tar when `compress` is false).
  std::string bytes(bool compress = true) const {
    archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    if (compress) {
      archive_write_add_filter_bzip2(a);
      archive_write_set_filter_option(a, "bzip2", "compression-level", "1");
    }
    std::string out;
    // Stops libarchive from padding the output to a full block, which would put zero bytes after
    // the compressed stream.
    archive_write_set_bytes_in_last_block(a, 1);
    if (archive_write_open(a, &out, nullptr, append, nullptr) != ARCHIVE_OK) fail(a);
    for (const Entry& e : entries_) {
      archive_entry* entry = archive_entry_new();
      archive_entry_set_pathname(entry, e.path.c_str());
      archive_entry_set_perm(entry, 0644);
      switch (e.kind) {
        case Kind::File:
          archive_entry_set_filetype(entry, AE_IFREG);
          archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
          break;
        case Kind::Folder:
          archive_entry_set_filetype(entry, AE_IFDIR);
          archive_entry_set_perm(entry, 0755);
          break;
        case Kind::Symlink:
          archive_entry_set_filetype(entry, AE_IFLNK);
          archive_entry_set_symlink(entry, e.link.c_str());
          break;
        // A hard link is a regular file with a link target and no data of its own.
        case Kind::Hardlink:
          archive_entry_set_filetype(entry, AE_IFREG);
          archive_entry_set_hardlink(entry, e.link.c_str());
          break;
        case Kind::Fifo:
          archive_entry_set_filetype(entry, AE_IFIFO);
          break;
        case Kind::Sparse:
          archive_entry_set_filetype(entry, AE_IFREG);
          archive_entry_set_size(entry, static_cast<la_int64_t>(e.real_size));
          archive_entry_sparse_add_entry(entry, 0, static_cast<la_int64_t>(e.data.size()));
          break;
      }
      if (archive_write_header(a, entry) != ARCHIVE_OK) fail(a);
      if (!e.data.empty() && archive_write_data(a, e.data.data(), e.data.size()) < 0) fail(a);
      archive_entry_free(entry);
    }
    if (archive_write_close(a) != ARCHIVE_OK) fail(a);
    archive_write_free(a);
    return out;
  }

  void write_to(const std::filesystem::path& path, bool compress = true) const {
    const std::string b = bytes(compress);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    // fclose is checked too, since buffered bytes may fail to reach the disk only then.
    if (f == nullptr || std::fwrite(b.data(), 1, b.size(), f) != b.size() || std::fclose(f) != 0) {
      throw std::runtime_error("cannot write test archive");
    }
  }

 private:
  struct Entry {
    std::string path;
    Kind kind;
    std::string data;
    std::string link;
    uint64_t real_size = 0;
  };

  TarBuilder& add(Entry e) {
    entries_.push_back(std::move(e));
    return *this;
  }
  static la_ssize_t append(archive*, void* out, const void* bytes, size_t n) {
    // Returning n tells libarchive that the whole piece was taken.
    static_cast<std::string*>(out)->append(static_cast<const char*>(bytes), n);
    return static_cast<la_ssize_t>(n);
  }
  [[noreturn]] static void fail(archive* a) {
    // The message is copied before the archive that owns it is freed.
    const std::string text = archive_error_string(a) != nullptr ? archive_error_string(a) : "unknown";
    archive_write_free(a);
    throw std::runtime_error("test archive: " + text);
  }

  std::vector<Entry> entries_;
};

}  // namespace murmelo::testing
