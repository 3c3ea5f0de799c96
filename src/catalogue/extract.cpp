/*
 * Unpacks a bzip2-compressed tar of model files and installs the result as one folder that appears
 * under its final name in a single step where the file system allows it. An install unpacks into a
 * sibling staging folder, seals that folder, renames it into place, and removes the staging folder
 * if a step fails. While unpacking, each entry passes a path check, a size budget and a free-space
 * check before its file is opened. Failures record whether the archive or the machine is to blame,
 * and whether the disk is full. A process-wide list of running installs lets a quit cancel them,
 * refuse new ones and wait for their clean-up.
 */
#include "catalogue/extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/folder_seal.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/numeric.h"

namespace murmelo::catalogue {
namespace {

namespace fs = std::filesystem;

constexpr char kTarget[] = "murmelo_lib::services::model_download";
constexpr size_t kReadBuffer = 2 * 1024 * 1024;
constexpr char kCancelled[] = "extract cancelled";

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchiveReader = std::unique_ptr<archive, ArchiveFree>;

// Prefers libarchive's own message, then its error number. libarchive also uses negative numbers
// of its own, which are no system errors, so only a positive one is turned into system text.
core::Error reader_error(archive* a) {
  const char* text = archive_error_string(a);
  if (text != nullptr && *text != '\0') return core::Error(text);
  const int code = archive_errno(a);
  if (code > 0) return core::Error::from_os(code);
  return core::Error("the archive reader failed without a reason");
}

core::Error at(std::string_view operation, const fs::path& path, core::Error cause) {
  return std::move(cause).context(fmt::format("{} {}", operation, core::path_text(path)));
}

// Matches on the first two characters, so "C:" and "c:data" count as drives while "1:" and "C" do
// not.
bool is_drive(std::string_view component) {
  return component.size() >= 2 && component[1] == ':' &&
         ((component[0] >= 'A' && component[0] <= 'Z') || (component[0] >= 'a' && component[0] <= 'z'));
}

// Why an extraction stopped. `archive_at_fault` is set for unreadable, refused or oversized
// content and left false for cancellation and for errors of the local system.
struct Failure {
  core::Error error;
  bool archive_at_fault;
  bool disk_full = false;
};

Failure disk_full(core::Error cause) {
  return Failure{std::move(cause).context(std::string(kDiskFullText)), false, true};
}

// One extraction, to be run once: the budget and the counters carry on from entry to entry and are
// not reset. It keeps references to the destination, context and limits, so all three must outlive
// it.
class Extraction {
 public:
  Extraction(const fs::path& destination, const DownloadContext& ctx, const UnpackLimits& limits)
      : destination_(destination), ctx_(ctx), limits_(limits), budget_(limits.max_bytes) {}

  ExtractOutcome run(const fs::path& archive_path) {
    ExtractOutcome out;
    if (std::optional<Failure> f = extract(archive_path)) {
      out.status = std::move(f->error);
      out.archive_at_fault = f->archive_at_fault;
      out.disk_full = f->disk_full;
    }
    // The counts are filled in on failure too, and then cover the entries finished before it.
    out.entries_written = entries_written_;
    out.bytes_written = bytes_written_;
    return out;
  }

 private:
  std::optional<Failure> extract(const fs::path& archive_path) {
    const int fd = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Failure{at("open archive", archive_path, core::Error::from_os(errno)), false};
    core::UniqueFd file(fd);

    // Created before the space check, because free space is asked for at this path and `statvfs`
    // fails on a path that does not exist.
    if (core::Status made = core::create_dir_all(destination_); !made) {
      return Failure{at("mkdir", destination_, std::move(made).error()), false};
    }
    // A disk that cannot hold the whole extraction is not filled to the last byte first.
    if (std::optional<Failure> f = room_for(limits_.expected_bytes, destination_)) return f;

    // Declared after `file`, so the reader is freed before its descriptor is closed;
    // `archive_read_open_fd` leaves closing to the caller.
    ArchiveReader reader(archive_read_new());
    if (!reader) return Failure{core::Error("out of memory").context("read tar entries"), false};
    archive_read_support_filter_bzip2(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_fd(reader.get(), file.get(), kReadBuffer) != ARCHIVE_OK) {
      return Failure{reader_error(reader.get()).context("read tar entries"), true};
    }

    for (;;) {
      archive_entry* entry = nullptr;
      int rc = archive_read_next_header(reader.get(), &entry);
      while (rc == ARCHIVE_RETRY) rc = archive_read_next_header(reader.get(), &entry);
      // Checked before the result of the read, so a cancel during the last header ends as
      // cancelled rather than as a finished extraction.
      if (ctx_.cancel.is_cancelled()) return Failure{core::Error(kCancelled), false};
      if (rc == ARCHIVE_EOF) break;
      // libarchive's codes are negative and grow worse downwards: a warning still delivers a
      // usable header and passes, while failed and fatal results lie below it.
      if (rc < ARCHIVE_WARN) return Failure{reader_error(reader.get()).context("tar entry"), true};
      if (std::optional<Failure> f = write_entry(reader.get(), entry)) return f;
    }
    core::log::info(kTarget, "cohere archive extracted",
                    {{"entries", entries_written_}, {"bytes", bytes_written_}});
    return std::nullopt;
  }

  // Writes one entry below the destination. An empty result means "go on", whether the entry was
  // written, was a folder or was skipped.
  std::optional<Failure> write_entry(archive* reader, archive_entry* entry) {
    const char* raw = archive_entry_pathname(entry);
    // The plain call gives no name when libarchive cannot express it in the current locale; the
    // UTF-8 form may still exist.
    if (raw == nullptr) raw = archive_entry_pathname_utf8(entry);
    if (raw == nullptr) {
      return Failure{core::Error("the entry's name cannot be read as a path").context("tar path"), true};
    }
    const std::string stored(raw);
    core::Result<fs::path> relative = archive_member_path(stored);
    if (!relative) return Failure{std::move(relative).error(), true};
    // Nothing is left once the leading component is dropped: the archive's top folder itself, or a
    // file stored beside it. Reading the next header skips the entry's data.
    if (relative->empty()) return std::nullopt;
    const fs::path target = destination_ / *relative;

    if (archive_entry_filetype(entry) == AE_IFDIR) {
      if (core::Status made = core::create_dir_all(target); !made) {
        return Failure{at("mkdir", target, std::move(made).error()), false};
      }
      return std::nullopt;
    }

    // Files, and links and special entries alike: a regular file with whatever data the entry carries.
    const std::optional<uint64_t> declared = declared_size(entry);
    // Asked before a folder or file is created, so an entry refused for its declared size leaves
    // nothing behind.
    if (core::Status fits = budget_.admit(declared); !fits) {
      return Failure{at("write", target, std::move(fits).error()), true};
    }
    // A tar may list a file without, or ahead of, an entry for its folder.
    if (core::Status made = core::create_dir_all(target.parent_path()); !made) {
      return Failure{at("mkdir", target.parent_path(), std::move(made).error()), false};
    }
    if (std::optional<Failure> f = room_for(declared.value_or(0), target.parent_path())) return f;
    // A repeated name truncates and rewrites the earlier file. `O_NOFOLLOW` makes the open fail
    // when the last component is a symbolic link instead of writing through it.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return Failure{at("create", target, core::Error::from_os(errno)), false};
    core::UniqueFd out(fd);
    EntryCopy copy = copy_entry_data(reader, declared, out.get(), budget_, &ctx_.cancel);
    // Synced before the folder can be sealed as complete.
    if (copy.fault == EntryCopy::Fault::None && ::fdatasync(out.get()) != 0) {
      // The sync may be the first call to report lack of space, since a file system can delay
      // allocation. An exhausted quota counts as a full disk.
      copy.fault = errno == ENOSPC || errno == EDQUOT ? EntryCopy::Fault::DiskFull : EntryCopy::Fault::Disk;
      copy.error = core::Error::from_os(errno);
    }
    out.reset();
    switch (copy.fault) {
      case EntryCopy::Fault::None:
        break;
      case EntryCopy::Fault::Cancelled:
        return Failure{core::Error(kCancelled), false};
      // The message is still held by the reader, so it is fetched here; the disk and bound cases
      // below take theirs from `copy.error`, which must be set for them.
      case EntryCopy::Fault::Reader:
        return Failure{at("write", target, reader_error(reader)), true};
      case EntryCopy::Fault::Disk:
        return Failure{at("write", target, std::move(*copy.error)), false};
      case EntryCopy::Fault::DiskFull:
        ::unlink(target.c_str());
        return disk_full(at("write", target, std::move(*copy.error)));
      case EntryCopy::Fault::Bound:
        ::unlink(target.c_str());
        return Failure{at("write", target, std::move(*copy.error)), true};
    }

    entries_written_ += 1;
    // Takes the larger figure: an entry that declares 1000 bytes but yields 400 counts as 1000,
    // and one without a declared size counts what was copied.
    const uint64_t counted = std::max(declared.value_or(0), copy.copied);
    bytes_written_ = core::saturating_add(bytes_written_, counted);
    if (bytes_written_ - last_reported_ > kExtractReportStep) {
      last_reported_ = bytes_written_;
      ModelProgress p;
      p.model = kCohereKey;
      p.file_index = 1;
      p.file_total = 1;
      p.file_name = core::path_text(*relative);
      p.bytes_downloaded = bytes_written_;
      // The total is an estimate, so the reported bytes need not end exactly at it.
      p.bytes_total = kCohereUnpackedEstimate;
      p.overall_bytes = bytes_written_;
      p.overall_total = kCohereUnpackedEstimate;
      p.phase = "extract";
      if (ctx_.events) (void)emit_model_progress(*ctx_.events, p);
    }
    return std::nullopt;
  }

  // A failure when fewer than `bytes` are free where `where` lies. Free space that cannot be read is left to
  // the writes to find out.
  std::optional<Failure> room_for(uint64_t bytes, const fs::path& where) const {
    // With no known size or no way to ask for free space, the check passes.
    if (bytes == 0 || !limits_.free_bytes) return std::nullopt;
    const core::Result<uint64_t> free = limits_.free_bytes(where);
    if (!free || *free >= bytes) return std::nullopt;
    return disk_full(
        core::Error(fmt::format("{} needs {} bytes, and {} are free", core::path_text(where), bytes, *free)));
  }

  const fs::path& destination_;
  const DownloadContext& ctx_;
  const UnpackLimits& limits_;
  UnpackBudget budget_;
  uint64_t entries_written_ = 0;
  uint64_t bytes_written_ = 0;
  uint64_t last_reported_ = 0;
};

// The extractions that a quit must stop and wait for. Process-wide, never destroyed: the process ends
// with `_exit` while threads may still hold it.
struct Running {
  // Guards `stopping` and `flags`; `ended` is signalled whenever an extraction leaves the list.
  std::mutex mutex;
  std::condition_variable_any ended;
  bool stopping = false;
  std::list<core::CancelFlag> flags;
};

Running& running_extractions() {
  static auto* r = new Running();
  return *r;
}

// Holds an extraction's place in the running list for its whole length.
class RunningExtraction {
 public:
  explicit RunningExtraction(const core::CancelFlag& flag) {
    Running& r = running_extractions();
    std::lock_guard lock(r.mutex);
    // Tested under the same lock as the insertion, so an extraction is either refused or already
    // listed when the quit cancels the flags.
    if (r.stopping) return;
    entry_ = r.flags.insert(r.flags.end(), flag);
    admitted_ = true;
  }
  RunningExtraction(const RunningExtraction&) = delete;
  RunningExtraction& operator=(const RunningExtraction&) = delete;
  ~RunningExtraction() {
    if (!admitted_) return;
    Running& r = running_extractions();
    std::lock_guard lock(r.mutex);
    r.flags.erase(entry_);
    r.ended.notify_all();
  }

  bool admitted() const { return admitted_; }

 private:
  bool admitted_ = false;
  // Valid only when admitted. A list iterator survives the insertion and removal of other entries,
  // so each extraction can erase exactly its own.
  std::list<core::CancelFlag>::iterator entry_;
};

// Removes `path` when it is a folder; a file of that name is left for the extraction to trip over.
core::Status remove_folder(const fs::path& path) {
  std::error_code ec;
  // Looks at the entry itself, so a symbolic link to a folder is left alone; a missing path counts
  // as success.
  if (!fs::is_directory(fs::symlink_status(path, ec))) return {};
  fs::remove_all(path, ec);
  if (ec) return core::Error::from_os(ec.value());
  return {};
}

core::Status sync_folder(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return core::Error::from_os(errno);
  core::UniqueFd dir(fd);
  if (::fsync(dir.get()) != 0) return core::Error::from_os(errno);
  return {};
}

// Renames the sealed `staging` folder to `folder` in one step. A folder already there (incomplete, or it
// would not be extracted again) is swapped out atomically and then removed.
core::Status move_into_place(const fs::path& staging, const fs::path& folder) {
  // Without replacement the call reports an existing `folder` as `EEXIST`, which selects the
  // exchange below.
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, folder.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) {
      if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, folder.c_str(), RENAME_EXCHANGE) != 0) {
        return core::Error::from_os(errno);
      }
      std::error_code ec;
      fs::remove_all(staging, ec);  // the old folder now; a left-over goes with the next attempt
    } else if (errno == EINVAL) {
      // A file system without atomic exchange: the old folder goes first.
      std::error_code ec;
      // Also reached when no old folder exists, as the flag itself is rejected; removing a missing
      // path is no error.
      fs::remove_all(folder, ec);
      if (ec) return core::Error::from_os(ec.value());
      if (::rename(staging.c_str(), folder.c_str()) != 0) return core::Error::from_os(errno);
    } else {
      return core::Error::from_os(errno);
    }
  }
  // Syncing the parent makes the rename itself durable, as the new name is recorded there.
  return sync_folder(folder.parent_path());
}

}  // namespace

// Drops the first component and returns the rest as a relative path; both slashes separate.
// "model/onnx/a.bin" gives "onnx/a.bin", "./model/a" gives "model/a", "/top/x" gives "x", and
// "model" or an empty name gives an empty path.
core::Result<fs::path> archive_member_path(std::string_view stored) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= stored.size()) {
    size_t end = stored.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = stored.size();
    const std::string_view part = stored.substr(start, end - start);
    // A leading "." is a component of its own (and is what gets dropped); later ones mean nothing.
    if (!part.empty() && (part != "." || parts.empty())) parts.push_back(part);
    start = end + 1;
  }
  fs::path out;
  for (size_t i = 1; i < parts.size(); ++i) {
    // Every kept ".." is refused, even one that would stay inside, as in "model/a/../b". A drive
    // is looked for only in the first kept component. Component 0 is not tested because it never
    // enters the result.
    if (parts[i] == ".." || (i == 1 && is_drive(parts[i]))) {
      return core::Error(fmt::format("refusing path-traversal entry in archive: {}", stored));
    }
    out /= std::string(parts[i]);
  }
  return out;
}

core::Result<uint64_t> file_system_free_bytes(const fs::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return core::Error::from_os(errno);
  // Blocks available to unprivileged users, counted in units of `f_frsize`: 1000 blocks of 4096
  // bytes give 4096000.
  const auto blocks = static_cast<uint64_t>(st.f_bavail);
  const auto block_size = static_cast<uint64_t>(st.f_frsize);
  // A product too large for 64 bits is reported as the largest value instead of wrapping to a
  // small one that would look like a full disk.
  if (block_size != 0 && blocks > std::numeric_limits<uint64_t>::max() / block_size) {
    return std::numeric_limits<uint64_t>::max();
  }
  return blocks * block_size;
}

ExtractOutcome extract_model_archive(const fs::path& archive, const fs::path& destination,
                                     const DownloadContext& ctx, const UnpackLimits& limits) {
  return Extraction(destination, ctx, limits).run(archive);
}

// A sibling of `folder`, so the later rename normally stays on one file system: "models/x" is
// staged in "models/x.partial".
fs::path model_staging_folder(const fs::path& folder) {
  return folder.parent_path() / (folder.filename().string() + ".partial");
}

ExtractOutcome install_model_archive(const fs::path& archive, const fs::path& folder,
                                     const DownloadContext& ctx, const UnpackLimits& limits) {
  // Declared first and so destroyed last: a waiting quit sees this install end only after its
  // staging folder has been dealt with.
  const RunningExtraction running(ctx.cancel);
  if (!running.admitted()) return ExtractOutcome{core::Error(kCancelled)};
  const fs::path staging = model_staging_folder(folder);
  // Left-overs of an interrupted install would otherwise be sealed together with the new files.
  if (core::Status removed = remove_folder(staging); !removed) {
    return ExtractOutcome{at("remove stale", staging, std::move(removed).error())};
  }
  ExtractOutcome out = extract_model_archive(archive, staging, ctx, limits);
  if (out.status) {
    // Sealed before the move, so the folder already carries its seal when it appears under the
    // final name.
    if (core::Status sealed = core::seal_folder(staging); !sealed) {
      out.status = at("seal", staging, std::move(sealed).error());
    } else if (core::Status placed = move_into_place(staging, folder); !placed) {
      out.status = at("finalize install", folder, std::move(placed).error());
    }
  }
  // The clean-up result is dropped so that the caller gets the error that stopped the install.
  if (!out.status) (void)remove_folder(staging);
  return out;
}

// Returns true once no extraction is left, false if some still run at the timeout. `stopping`
// stays set either way, so later installs end at once as cancelled.
bool stop_model_extractions(core::Clock& clock, core::Clock::Duration timeout) {
  Running& r = running_extractions();
  std::unique_lock lock(r.mutex);
  r.stopping = true;
  if (!r.flags.empty()) {
    core::log::info(kTarget, "quitting: stopping the model extraction and removing what it unpacked");
  }
  for (const core::CancelFlag& flag : r.flags) flag.cancel();
  // The wait releases the mutex, which the ending extractions need to take themselves off the
  // list.
  return clock.wait_until(lock, r.ended, clock.now() + timeout, [&] { return r.flags.empty(); });
}

}  // namespace murmelo::catalogue
