/*
 * Unpacks the server's zip archive and puts the result in place as the runtime folder. Entries go
 * one by one from libarchive through name and type checks into a separate extraction folder, all
 * drawing on one unpack budget. Only when the archive has been read to its end and the server
 * program is there as a regular file is the old runtime removed and the extraction folder renamed
 * over it. Errors before that swap leave an existing runtime as it was, and the next run begins by
 * clearing the extraction folder.
 */
#include "llm/server_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "catalogue/unpack_bound.h"
#include "core/fs.h"
#include "core/log.h"
#include "llm/sidecar_paths.h"
#include "llm/zip_names.h"

namespace murmelo::llm::sidecar {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kReadBuffer = 8 * 1024;
// libarchive's codes for a damaged archive and for a misuse, on this platform (its private header has them).
constexpr int kFormatErrno = EILSEQ;
constexpr int kMisuseErrno = EINVAL;

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchiveHandle = std::unique_ptr<archive, ArchiveDeleter>;

bool contains(const char* text, std::string_view part) {
  return text != nullptr && std::string_view(text).find(part) != std::string_view::npos;
}

// The reader's failure in our words: "invalid Zip archive: …", "unsupported Zip archive: …" or
// "i/o error: …". `detail` names what was being read when the archive itself is at fault.
core::Error reader_error(archive* a, std::string_view detail) {
  // libarchive's message text is looked at before its code, because the text tells an unsupported
  // method, a password, a bad checksum and a corrupt stream apart. The code then separates disk
  // errors from a damaged archive.
  const char* text = archive_error_string(a);
  const int code = archive_errno(a);
  if (contains(text, "compression method"))
    return core::Error("unsupported Zip archive: Compression method not supported");
  if (contains(text, "encrypt") || contains(text, "decrypt") || contains(text, "Authentication")) {
    return core::Error("unsupported Zip archive: Password required to decrypt file");
  }
  if (contains(text, "bad CRC")) return core::Error("Invalid checksum");
  if (contains(text, "decompression failed")) return core::Error("corrupt deflate stream");
  // Only positive codes are operating system errors, and two of those are used by libarchive for
  // its own purposes; everything else is reported as an invalid archive.
  if (code > 0 && code != kFormatErrno && code != kMisuseErrno) {
    return core::Error::from_os(code).context("i/o error");
  }
  return core::Error(fmt::format("invalid Zip archive: {}", detail));
}

core::Error os_error_at(std::string_view operation, const fs::path& path, int code) {
  return core::Error::from_os(code).context(fmt::format("{} {}", operation, core::path_text(path)));
}

core::Status remove_folder(std::string_view operation, const fs::path& path) {
  std::error_code ec;
  // `symlink_status` does not follow links, so a link to a folder is not taken for one. A missing
  // path, a file or a link is left alone and counts as success.
  if (!fs::is_directory(fs::symlink_status(path, ec))) return {};
  fs::remove_all(path, ec);
  if (ec) return os_error_at(operation, path, ec.value());
  return {};
}

core::Status make_dirs(const fs::path& path) {
  core::Status made = core::create_dir_all(path);
  if (!made) return std::move(made).error().context(fmt::format("mkdir {}", core::path_text(path)));
  return {};
}

// Copies the current entry's bytes into `out`; failures of the reader and of the disk alike are reported
// against the output path. `discard` tells that what was unpacked must not stay: the entry or the archive
// passed its bound, or the disk is full.
core::Status copy_entry(archive* a, archive_entry* entry, const fs::path& out,
                        catalogue::UnpackBudget& budget, bool& discard) {
  const std::optional<uint64_t> declared = catalogue::declared_size(entry);
  // The declared size is put to the budget before the file is opened, so an entry refused here
  // creates no file.
  if (core::Status fits = budget.admit(declared); !fits) {
    discard = true;
    return std::move(fits).error().context(fmt::format("write {}", core::path_text(out)));
  }
  // `O_NOFOLLOW` makes the open fail if the last path component is a link, and `O_TRUNC` lets a
  // later entry of the same name replace the earlier one. No file gets an execute bit here; the
  // server program receives its own after extraction.
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return os_error_at("create", out, errno);
  core::UniqueFd file(fd);
  catalogue::EntryCopy copy = catalogue::copy_entry_data(a, declared, file.get(), budget, nullptr);
  switch (copy.fault) {
    case catalogue::EntryCopy::Fault::None:
    case catalogue::EntryCopy::Fault::Cancelled:
      return {};
    case catalogue::EntryCopy::Fault::Reader:
      return reader_error(a, "damaged entry data").context(fmt::format("write {}", core::path_text(out)));
    case catalogue::EntryCopy::Fault::Bound:
    case catalogue::EntryCopy::Fault::DiskFull:
      // Falls through to share the error text of a plain disk fault. That fault and a reader fault
      // leave `discard` unset, so their partial files stay until the next run clears them.
      discard = true;
      [[fallthrough]];
    case catalogue::EntryCopy::Fault::Disk:
      return std::move(*copy.error).context(fmt::format("write {}", core::path_text(out)));
  }
  return {};
}

// A stored name for a message: a NUL inside it is written as "\\0", so the text is not cut there.
std::string shown_name(std::string_view stored) {
  std::string out;
  for (const char c : stored) {
    if (c == '\0') {
      out += "\\0";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// Resolves a stored name by its text alone, without touching the disk, with both slashes as
// separators. "a/../b" gives "b"; "a/../../b" gives nothing, because the second ".." comes at
// depth 0. A name such as "." gives an empty path, which is a valid result and not a refusal.
std::optional<fs::path> safe_entry_path(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
  // Joining an absolute path to the extraction folder would replace that folder altogether, so
  // leading separators are refused.
  if (name.front() == '/' || name.front() == '\\') return std::nullopt;
  if (name.size() >= 2 && name[1] == ':') return std::nullopt;  // a drive prefix
  fs::path out;
  int depth = 0;
  std::size_t start = 0;
  // The bound is inclusive so that `start` may equal the size after a trailing separator: "a/"
  // yields "a" and then an empty part, which is skipped. The last part sets `start` one past the
  // size and ends the loop.
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (depth == 0) return std::nullopt;
      --depth;
      out = out.parent_path();
      continue;
    }
    ++depth;
    out /= std::string(part);
  }
  return out;
}

core::Status unzip_llama_server(const fs::path& archive_path, const fs::path& extraction_dir,
                                const fs::path& runtime_dir, uint64_t max_unpacked_bytes) {
  // Starting from an empty folder keeps files of an interrupted attempt out of the new runtime.
  MURMELO_TRY_STATUS(remove_folder("remove stale", extraction_dir));

  const int fd = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error_at("open archive", archive_path, errno);
  core::UniqueFd archive_fd(fd);
  // Declared after `archive_fd`, so the reader is freed before the descriptor it reads from is
  // closed.
  ArchiveHandle reader(archive_read_new());
  if (!reader) return core::Error("out of memory").context("read zip");
  archive_read_support_format_zip_seekable(reader.get());
  if (archive_read_open_fd(reader.get(), archive_fd.get(), kReadBuffer) != ARCHIVE_OK) {
    return reader_error(reader.get(), "no central directory found").context("read zip");
  }
  // The reader's names end at a NUL; the stored ones show a NUL that would otherwise shorten a name
  // unnoticed.
  core::Result<std::vector<std::string>> stored_names = zip_stored_names(archive_fd.get());
  if (!stored_names) return std::move(stored_names).error().context("read zip");

  MURMELO_TRY_STATUS(make_dirs(extraction_dir));

  // One budget serves all entries, so the limit holds for their sum and not for each file.
  catalogue::UnpackBudget budget(max_unpacked_bytes);
  std::size_t entries = 0;
  for (;; ++entries) {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(reader.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc == ARCHIVE_RETRY) {
      // Cancels the loop's own increment, since `entries` is also the index into `stored_names`.
      // At 0 the unsigned value wraps round and the increment brings it back to 0.
      --entries;
      continue;
    }
    // Codes below `ARCHIVE_WARN` are failures; an entry that came with a mere warning is still
    // unpacked.
    if (rc < ARCHIVE_WARN) {
      core::Error error = reader_error(reader.get(), "Invalid local file header");
      // If no format was recognised by the first header, the file as a whole is at fault and the
      // message names no entry.
      if (entries == 0 && archive_format(reader.get()) == 0) return std::move(error).context("read zip");
      return std::move(error).context(fmt::format("zip entry {}", entries));
    }
    const char* raw_name = archive_entry_pathname(entry);
    // A missing name becomes an empty one, which `safe_entry_path` refuses.
    const std::string name = raw_name != nullptr ? raw_name : "";
    if (archive_entry_is_encrypted(entry)) {
      return core::Error("unsupported Zip archive: Password required to decrypt file")
          .context(fmt::format("zip entry {}", entries));
    }
    if (entries < stored_names->size() && (*stored_names)[entries].find('\0') != std::string::npos) {
      return core::Error(
          fmt::format("refusing path-traversal entry in archive: {}", shown_name((*stored_names)[entries])));
    }
    const std::optional<fs::path> relative = safe_entry_path(name);
    if (!relative) return core::Error(fmt::format("refusing path-traversal entry in archive: {}", name));
    const fs::path out = extraction_dir / *relative;
    // A trailing separator of either kind marks a folder, whatever type the reader reports.
    const bool is_folder =
        name.ends_with('/') || name.ends_with('\\') || archive_entry_filetype(entry) == AE_IFDIR;
    if (is_folder) {
      MURMELO_TRY_STATUS(make_dirs(out));
      continue;
    }
    // Links are skipped, not treated as errors, so no later entry can be written through a link
    // from this archive. They still count in `entries`, which keeps the index in step.
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) {
      core::log::info(kLogTarget, fmt::format("skipping link entry {} in the server archive", name));
      continue;
    }
    // A zip archive need not list its folders, so the parent is made for each file.
    MURMELO_TRY_STATUS(make_dirs(out.parent_path()));
    bool discard = false;
    if (core::Status copied = copy_entry(reader.get(), entry, out, budget, discard); !copied) {
      // What a bomb unpacked so far, or what filled the disk, is not left there until the next attempt.
      if (discard) (void)remove_folder("remove", extraction_dir);
      return copied;
    }
  }
  core::log::info(kLogTarget, fmt::format("llama-server extracted: {} entries into {}", entries,
                                          core::path_text(extraction_dir)));

  const fs::path program = extraction_dir / kServerProgram;
  struct stat st {};
  // `lstat` looks at the entry itself, so a link in the program's place counts as missing.
  if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return core::Error(
        fmt::format("{} missing after extraction at {}", kServerProgram, core::path_text(extraction_dir)));
  }
  if (::chmod(program.c_str(), 0755) != 0) return os_error_at("chmod", program, errno);

  // `rename` cannot replace a folder that still has contents, so the old runtime has to go first.
  // This is left to the end because from here on a failure can leave no runtime in place.
  MURMELO_TRY_STATUS(remove_folder("remove incomplete", runtime_dir));
  if (::rename(extraction_dir.c_str(), runtime_dir.c_str()) != 0) {
    return os_error_at("finalize install", runtime_dir, errno);
  }
  return {};
}

}  // namespace murmelo::llm::sidecar
