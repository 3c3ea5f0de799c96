#include "catalogue/extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/log.h"
#include "core/numeric.h"

namespace murmelo {
namespace {

namespace fs = std::filesystem;

constexpr char kTarget[] = "murmelo_lib::services::model_download";
constexpr size_t kReadBuffer = 2 * 1024 * 1024;
constexpr size_t kCopyBuffer = 8 * 1024;
constexpr char kZeroWrite[] = "the disk accepted no bytes";

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchiveReader = std::unique_ptr<archive, ArchiveFree>;

Error reader_error(archive* a) {
  const char* text = archive_error_string(a);
  if (text != nullptr && *text != '\0') return Error(text);
  const int code = archive_errno(a);
  if (code > 0) return Error::from_os(code);
  return Error("the archive reader failed without a reason");
}

Error at(std::string_view operation, const fs::path& path, Error cause) {
  return std::move(cause).context(fmt::format("{} {}", operation, path_text(path)));
}

bool is_drive(std::string_view component) {
  return component.size() >= 2 && component[1] == ':' &&
         ((component[0] >= 'A' && component[0] <= 'Z') || (component[0] >= 'a' && component[0] <= 'z'));
}

struct Failure {
  Error error;
  bool archive_at_fault;
};

class Extraction {
 public:
  Extraction(const fs::path& destination, const DownloadContext& ctx)
      : destination_(destination), ctx_(ctx) {}

  ExtractOutcome run(const fs::path& archive_path) {
    ExtractOutcome out;
    if (std::optional<Failure> f = extract(archive_path)) {
      out.status = std::move(f->error);
      out.archive_at_fault = f->archive_at_fault;
    }
    out.entries_written = entries_written_;
    out.bytes_written = bytes_written_;
    return out;
  }

 private:
  std::optional<Failure> extract(const fs::path& archive_path) {
    const int fd = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Failure{at("open archive", archive_path, Error::from_os(errno)), false};
    UniqueFd file(fd);

    if (Status made = create_dir_all(destination_); !made) {
      return Failure{at("mkdir", destination_, std::move(made).error()), false};
    }

    ArchiveReader reader(archive_read_new());
    if (!reader) return Failure{Error("out of memory").context("read tar entries"), false};
    archive_read_support_filter_bzip2(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_fd(reader.get(), file.get(), kReadBuffer) != ARCHIVE_OK) {
      return Failure{reader_error(reader.get()).context("read tar entries"), true};
    }

    for (;;) {
      archive_entry* entry = nullptr;
      int rc = archive_read_next_header(reader.get(), &entry);
      while (rc == ARCHIVE_RETRY) rc = archive_read_next_header(reader.get(), &entry);
      if (ctx_.cancel.is_cancelled()) return Failure{Error("extract cancelled"), false};
      if (rc == ARCHIVE_EOF) break;
      if (rc < ARCHIVE_WARN) return Failure{reader_error(reader.get()).context("tar entry"), true};
      if (std::optional<Failure> f = write_entry(reader.get(), entry)) return f;
    }
    log::info(kTarget, "cohere archive extracted",
              {{"entries", entries_written_}, {"bytes", bytes_written_}});
    return std::nullopt;
  }

  std::optional<Failure> write_entry(archive* reader, archive_entry* entry) {
    const char* raw = archive_entry_pathname(entry);
    if (raw == nullptr) raw = archive_entry_pathname_utf8(entry);
    if (raw == nullptr) {
      return Failure{Error("the entry's name cannot be read as a path").context("tar path"), true};
    }
    const std::string stored(raw);
    Result<fs::path> relative = archive_member_path(stored);
    if (!relative) return Failure{std::move(relative).error(), true};
    if (relative->empty()) return std::nullopt;
    const fs::path target = destination_ / *relative;

    if (archive_entry_filetype(entry) == AE_IFDIR) {
      if (Status made = create_dir_all(target); !made) {
        return Failure{at("mkdir", target, std::move(made).error()), false};
      }
      return std::nullopt;
    }

    // Files, and links and special entries alike: a regular file with whatever data the entry carries.
    if (Status made = create_dir_all(target.parent_path()); !made) {
      return Failure{at("mkdir", target.parent_path(), std::move(made).error()), false};
    }
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return Failure{at("create", target, Error::from_os(errno)), false};
    UniqueFd out(fd);
    uint64_t copied = 0;
    std::array<char, kCopyBuffer> buffer{};
    for (;;) {
      const la_ssize_t n = archive_read_data(reader, buffer.data(), buffer.size());
      if (n == ARCHIVE_RETRY) continue;
      if (n < 0) return Failure{at("write", target, reader_error(reader)), true};
      if (n == 0) break;
      Status written = write_all(out.get(), std::string_view(buffer.data(), static_cast<size_t>(n)), kZeroWrite);
      if (!written) return Failure{at("write", target, std::move(written).error()), false};
      copied += static_cast<uint64_t>(n);
    }
    out.reset();

    const la_int64_t declared = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    entries_written_ += 1;
    const uint64_t counted = std::max(static_cast<uint64_t>(std::max<la_int64_t>(declared, 0)), copied);
    bytes_written_ = saturating_add(bytes_written_, counted);
    if (bytes_written_ - last_reported_ > kExtractReportStep) {
      last_reported_ = bytes_written_;
      ModelProgress p;
      p.model = kCohereKey;
      p.file_index = 1;
      p.file_total = 1;
      p.file_name = path_text(*relative);
      p.bytes_downloaded = bytes_written_;
      p.bytes_total = kCohereUnpackedEstimate;
      p.overall_bytes = bytes_written_;
      p.overall_total = kCohereUnpackedEstimate;
      p.phase = "extract";
      if (ctx_.events) (void)emit_model_progress(*ctx_.events, p);
    }
    return std::nullopt;
  }

  const fs::path& destination_;
  const DownloadContext& ctx_;
  uint64_t entries_written_ = 0;
  uint64_t bytes_written_ = 0;
  uint64_t last_reported_ = 0;
};

}  // namespace

Result<fs::path> archive_member_path(std::string_view stored) {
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
    if (parts[i] == ".." || (i == 1 && is_drive(parts[i]))) {
      return Error(fmt::format("refusing path-traversal entry in archive: {}", stored));
    }
    out /= std::string(parts[i]);
  }
  return out;
}

ExtractOutcome extract_model_archive(const fs::path& archive, const fs::path& destination,
                                     const DownloadContext& ctx) {
  return Extraction(destination, ctx).run(archive);
}

}  // namespace murmelo
