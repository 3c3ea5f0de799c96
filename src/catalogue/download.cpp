#include "catalogue/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/log.h"
#include "core/numeric.h"
#include "core/sha256.h"
#include "core/utf8.h"

namespace murmelo::catalogue {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kReportEvery = 512 * 1024;
constexpr std::size_t kHashPiece = 1024 * 1024;
constexpr std::string_view kZeroWrite = "failed to write whole buffer";

struct PathHash {
  std::size_t operator()(const fs::path& p) const { return fs::hash_value(p); }
};

struct Registries {
  std::mutex paths_mutex;
  std::unordered_set<fs::path, PathHash> paths;
  std::mutex progress_mutex;
  std::unordered_map<std::string, DownloadProgress> progress;
};

Registries& registries() {
  static Registries* r = new Registries();  // process-wide, never destroyed
  return *r;
}

// Both registry entries end with the call, however it ends.
struct InflightGuard {
  fs::path destination;
  ~InflightGuard() { inflight_path_remove(destination); }
};
struct ProgressGuard {
  std::string key;
  ~ProgressGuard() { inflight_progress_remove(key); }
};

core::Status hash_existing_part(const fs::path& temporary, core::Sha256& digest) {
  const int fd = ::open(temporary.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Error::from_os(errno);
  core::UniqueFd file(fd);
  std::vector<char> buffer(kHashPiece);
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Error::from_os(errno);
    if (n == 0) return {};
    digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
}

// The digits of `text` as a number; nothing for any other character or a value too large to hold.
std::optional<uint64_t> decimal(std::string_view text) {
  uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9' || v > (std::numeric_limits<uint64_t>::max() - 9) / 10) return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

// "bytes 100-199/200" or "bytes 100-199/*": the positions of the first and last byte sent and the complete
// length when known. Nothing for another form.
struct ByteRange {
  uint64_t first = 0;
  uint64_t last = 0;
  std::optional<uint64_t> complete;
};
std::optional<ByteRange> byte_range(const std::optional<std::string>& field) {
  if (!field || !field->starts_with("bytes ")) return std::nullopt;
  const std::string_view spec = std::string_view(*field).substr(6);
  const size_t dash = spec.find('-');
  const size_t slash = spec.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash == 0 || dash > slash) {
    return std::nullopt;
  }
  const std::optional<uint64_t> first = decimal(spec.substr(0, dash));
  const std::optional<uint64_t> last = decimal(spec.substr(dash + 1, slash - dash - 1));
  if (!first || !last || slash == dash + 1 || *last < *first) return std::nullopt;
  ByteRange range{*first, *last, std::nullopt};
  const std::string_view complete = spec.substr(slash + 1);
  if (complete != "*") {
    range.complete = decimal(complete);
    if (!range.complete || *range.complete <= *last) return std::nullopt;
  }
  return range;
}

// "bytes */200" or "bytes 0-199/200": the complete length. Nothing when it is unknown ("*") or malformed.
std::optional<uint64_t> range_total(const std::optional<std::string>& field) {
  if (!field || !field->starts_with("bytes ")) return std::nullopt;
  const size_t slash = field->rfind('/');
  if (slash == std::string::npos || slash + 1 == field->size()) return std::nullopt;
  return decimal(std::string_view(*field).substr(slash + 1));
}

// A resumed answer continues the part only when it sends the bytes from the part's end to the file's end
// and says so consistently; then the length the file has once the range is appended.
std::optional<uint64_t> continued_length(const net::ResponseHead& head, uint64_t existing) {
  const std::optional<ByteRange> range = byte_range(head.content_range);
  if (!range || range->first != existing) return std::nullopt;
  if (range->complete && range->last + 1 != *range->complete) return std::nullopt;
  if (head.content_length && *head.content_length != range->last - range->first + 1) return std::nullopt;
  return range->last + 1;
}

// Receives the response of the one request a download sends.
class DownloadSink final : public net::ResponseSink {
 public:
  DownloadSink(DownloadJob& job, fs::path temporary, uint64_t existing, bool verify)
      : job_(job),
        temporary_(std::move(temporary)),
        existing_(existing),
        verify_(verify),
        ceiling_(transfer_ceiling(job.spec)) {}

  core::Status on_head(const net::ResponseHead& head) override {
    MURMELO_TRY_STATUS(poll());  // a cancelled download touches no file
    const ModelFileSpec& spec = job_.spec;
    if (head.code == 416 && existing_ > 0) {
      // The part is whole only when it has the file's full length: the one the server names, else (when
      // no digest will check it) the row's size. Otherwise the part cannot be trusted and starts again.
      const std::optional<uint64_t> named = range_total(head.content_range);
      bool whole = named ? *named == existing_ : (verify_ || spec.size == existing_);
      if (spec.size_is_exact && existing_ != spec.size) whole = false;
      if (!whole) return restart();
      core::log::info(kDownloadLogTarget, fmt::format("resume: {} already complete at {} bytes; finalizing",
                                                      spec.name, existing_));
      if (verify_) MURMELO_TRY_STATUS(hash_existing_part(temporary_, digest_));
      downloaded_ = existing_;
      bytes_total_ = existing_;
      already_complete_ = true;
      return core::Error("already complete");  // stops the transfer before its body
    }
    if (head.code >= 400 && head.code <= 599) {
      return core::Error(net::status_error_text(head.code, head.reason, head.url))
          .context("model download HTTP error");
    }
    // Only a whole file or the rest of the part is the file: a 204, a redirect that was not followed or a
    // partial answer to a request for the whole file would otherwise be put in place as the download.
    if (head.code != 200 && head.code != 206) {
      return core::Error(fmt::format("model download refused: {} answered {} {}, which is not the file",
                                     head.url, head.code, head.reason));
    }
    const bool resuming = head.code == 206 && existing_ > 0;
    if (head.code == 206 && !resuming) {
      return core::Error(fmt::format(
          "model download refused: {} sent part of {} to a request for the whole file", head.url, spec.name));
    }
    // Appending bytes that do not continue the part would corrupt it without a trace when no digest
    // checks the file.
    if (resuming) {
      const std::optional<uint64_t> length = continued_length(head, existing_);
      if (!length) return restart();
      // A body running past the range it announced is not the rest of this file.
      ceiling_ = std::min(ceiling_, *length);
    }
    if (head.content_length)
      bytes_total_ = core::saturating_add(*head.content_length, resuming ? existing_ : 0);
    if (bytes_total_ && (spec.size_is_exact ? *bytes_total_ != spec.size : *bytes_total_ > ceiling_)) {
      return core::Error(fmt::format("model download refused: {} announced {} bytes for {}, expected {}{}",
                                     head.url, *bytes_total_, spec.name, spec.size_is_exact ? "" : "at most ",
                                     spec.size_is_exact ? spec.size : ceiling_));
    }
    int fd = -1;
    if (resuming) {
      core::log::info(kDownloadLogTarget,
                      fmt::format("resume: continuing {} from byte {}", spec.name, existing_));
      if (verify_) MURMELO_TRY_STATUS(hash_existing_part(temporary_, digest_));
      fd = ::open(temporary_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      downloaded_ = existing_;
    } else {
      fd = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      downloaded_ = 0;
    }
    if (fd < 0) return core::Error::from_os(errno);
    file_ = core::UniqueFd(fd);
    return {};
  }

  core::Status on_body(std::string_view chunk) override {
    MURMELO_TRY_STATUS(poll());
    // An endless body must not fill the disk.
    if (chunk.size() > ceiling_ - std::min(downloaded_, ceiling_)) {
      discard_part_ = true;
      return core::Error(
          fmt::format("model download refused: {} is larger than {} bytes", job_.spec.name, ceiling_));
    }
    MURMELO_TRY_STATUS(core::write_all(file_.get(), chunk, kZeroWrite));
    if (verify_) digest_.update(chunk);
    downloaded_ += chunk.size();
    const uint64_t position = *job_.overall_done + downloaded_;
    if (position - progress_mark_ > kReportEvery) {
      progress_mark_ = position;
      inflight_progress_set(job_.download_key, job_.spec.name, downloaded_, bytes_total_);
      report(position);
    }
    return {};
  }

  core::Status poll() override {
    if (job_.context->cancel.is_cancelled()) return core::Error(kDownloadCancelledText);
    return {};
  }

  // Flushes the written file to the device and closes it.
  core::Status finish_file() {
    if (!file_.valid()) return {};
    if (::fsync(file_.get()) != 0) return core::Error::from_os(errno);
    file_.reset();
    return {};
  }

  void report(uint64_t overall_bytes) const {
    if (!job_.context->events) return;
    ModelProgress progress{job_.download_key, job_.file_index, job_.file_total, std::string(job_.spec.name),
                           downloaded_,       bytes_total_,    overall_bytes,   job_.overall_total,
                           job_.phase};
    (void)emit_model_progress(*job_.context->events, progress);
  }

  void set_progress_mark(uint64_t mark) { progress_mark_ = mark; }
  bool already_complete() const { return already_complete_; }
  bool restart_requested() const { return restart_requested_; }
  // The part holds bytes that must not be resumed: more than the file can have.
  bool discard_part() const { return discard_part_; }
  uint64_t downloaded() const { return downloaded_; }
  core::Sha256& digest() { return digest_; }

 private:
  DownloadJob& job_;
  fs::path temporary_;
  uint64_t existing_;
  bool verify_;
  uint64_t ceiling_;
  core::UniqueFd file_;
  core::Sha256 digest_;
  uint64_t downloaded_ = 0;
  std::optional<uint64_t> bytes_total_;
  uint64_t progress_mark_ = 0;
  bool already_complete_ = false;
  bool restart_requested_ = false;
  bool discard_part_ = false;

  core::Status restart() {
    restart_requested_ = true;
    return core::Error("restart from zero");  // stops the transfer before its body
  }
};

struct CancelEntries {
  std::mutex mutex;
  uint64_t next_id = 1;
  std::unordered_map<uint64_t, std::pair<std::string, core::CancelFlag>> flags;
};

CancelEntries& cancel_entries() {
  static CancelEntries* r = new CancelEntries();  // process-wide, never destroyed
  return *r;
}

}  // namespace

nlohmann::ordered_json DownloadProgress::to_json() const {
  nlohmann::ordered_json j;
  j["model"] = model;
  j["file_name"] = file_name;
  j["bytes_downloaded"] = bytes_downloaded;
  j["bytes_total"] = bytes_total ? nlohmann::ordered_json(*bytes_total) : nlohmann::ordered_json(nullptr);
  return j;
}

nlohmann::ordered_json ModelProgress::to_json() const {
  nlohmann::ordered_json j;
  j["model"] = model;
  j["file_index"] = file_index;
  j["file_total"] = file_total;
  j["file_name"] = file_name;
  j["bytes_downloaded"] = bytes_downloaded;
  j["bytes_total"] = bytes_total ? nlohmann::ordered_json(*bytes_total) : nlohmann::ordered_json(nullptr);
  j["overall_bytes"] = overall_bytes;
  j["overall_total"] = overall_total;
  j["phase"] = phase;
  return j;
}

bool inflight_path_insert(const fs::path& destination) {
  Registries& r = registries();
  std::lock_guard lock(r.paths_mutex);
  return r.paths.insert(destination).second;
}

void inflight_path_remove(const fs::path& destination) {
  Registries& r = registries();
  std::lock_guard lock(r.paths_mutex);
  r.paths.erase(destination);
}

void inflight_progress_set(std::string_view key, std::string_view file_name, uint64_t bytes_downloaded,
                           std::optional<uint64_t> bytes_total) {
  Registries& r = registries();
  std::lock_guard lock(r.progress_mutex);
  r.progress[std::string(key)] =
      DownloadProgress{std::string(key), std::string(file_name), bytes_downloaded, bytes_total};
}

std::optional<DownloadProgress> inflight_progress_get(std::string_view key) {
  Registries& r = registries();
  std::lock_guard lock(r.progress_mutex);
  const auto it = r.progress.find(std::string(key));
  if (it == r.progress.end()) return std::nullopt;
  return it->second;
}

void inflight_progress_remove(std::string_view key) {
  Registries& r = registries();
  std::lock_guard lock(r.progress_mutex);
  r.progress.erase(std::string(key));
}

core::Status emit_model_progress(core::EventSink& events, const ModelProgress& progress) {
  return events.emit("model://progress", progress.to_json());
}

fs::path download_temporary_path(const fs::path& destination) {
  const std::string name = destination.filename().string();
  const std::size_t dot = name.rfind('.');
  const std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
  return fs::path(destination).replace_filename(stem + ".part");
}

DownloadCancelEntry::DownloadCancelEntry(std::string_view key, const core::CancelFlag& flag) {
  CancelEntries& r = cancel_entries();
  std::lock_guard lock(r.mutex);
  id_ = r.next_id++;
  r.flags.emplace(id_, std::make_pair(std::string(key), flag));
}

DownloadCancelEntry::~DownloadCancelEntry() {
  CancelEntries& r = cancel_entries();
  std::lock_guard lock(r.mutex);
  r.flags.erase(id_);
}

bool cancel_download(std::string_view key) {
  std::vector<core::CancelFlag> found;
  {
    CancelEntries& r = cancel_entries();
    std::lock_guard lock(r.mutex);
    for (const auto& [id, entry] : r.flags) {
      if (entry.first == key) found.push_back(entry.second);
    }
  }
  // Set outside the lock: setting wakes sleepers, which may register or end entries of their own.
  for (const core::CancelFlag& flag : found) flag.cancel();
  return !found.empty();
}

uint64_t transfer_ceiling(const ModelFileSpec& spec) {
  if (spec.size_is_exact) return spec.size;
  return core::saturating_add(core::saturating_add(spec.size, spec.size), 1024 * 1024);
}

bool download_in_place(const fs::path& destination, const ModelFileSpec& spec) {
  struct stat st {};
  if (!spec.size_is_exact) {
    std::error_code ec;
    return fs::exists(destination, ec);
  }
  return ::stat(destination.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         static_cast<uint64_t>(st.st_size) == spec.size;
}

core::Status download_file(DownloadJob& job) {
  if (!inflight_path_insert(job.destination)) return core::Error(std::string(kDownloadRunningText));
  InflightGuard inflight{job.destination};
  inflight_progress_set(job.download_key, job.spec.name, 0, job.spec.size);
  ProgressGuard progress{job.download_key};
  core::log::info(kDownloadLogTarget,
                  fmt::format("downloading {} -> {}", job.spec.url, core::path_text(job.destination)));

  const fs::path temporary = download_temporary_path(job.destination);
  struct stat st {};
  uint64_t existing = ::stat(temporary.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  const bool verify = job.spec.sha256.has_value();

  std::optional<DownloadSink> sink;
  for (;;) {
    sink.emplace(job, temporary, existing, verify);
    sink->set_progress_mark(*job.overall_done);
    net::GetOptions options;
    options.error_statuses_to_sink = true;
    if (existing > 0) options.headers.push_back(fmt::format("Range: bytes={}-", existing));
    core::Status fetched = job.client->get(job.spec.url, *sink, options);
    if (sink->restart_requested() && existing > 0) {
      // The server did not continue the part where it ends: fetch the whole file once more.
      core::log::info(
          kDownloadLogTarget,
          fmt::format("resume: {} does not continue at byte {}; starting again", job.spec.name, existing));
      existing = 0;
      continue;
    }
    if (!fetched && !sink->already_complete()) {
      if (sink->discard_part()) {
        (void)sink->finish_file();
        ::unlink(temporary.c_str());
      }
      return std::move(fetched).error();
    }
    break;
  }
  MURMELO_TRY_STATUS(sink->finish_file());
  if (job.spec.size_is_exact && sink->downloaded() != job.spec.size) {
    // The body ended early but cleanly (a short length, a connection closed without one, a page in place
    // of the file): nothing says its bytes are the file's first ones, so they are not kept to resume.
    ::unlink(temporary.c_str());
    return core::Error(fmt::format("model download incomplete: {} ended at {} of {} bytes", job.spec.name,
                                   sink->downloaded(), job.spec.size));
  }

  if (verify) {
    const std::string actual = sink->digest().finish_hex();
    if (!core::utf8::ascii_equal_ignore_case(*job.spec.sha256, actual)) {
      ::unlink(temporary.c_str());
      return core::Error(fmt::format("SHA256 mismatch for {}: expected {}, got {}", job.spec.name,
                                     *job.spec.sha256, actual));
    }
    core::log::debug(kDownloadLogTarget, fmt::format("sha256 verified for {}", job.spec.name));
  }
  if (temporary != job.destination && ::rename(temporary.c_str(), job.destination.c_str()) != 0) {
    return core::Error::from_os(errno);
  }
  const uint64_t before = *job.overall_done;
  *job.overall_done = core::saturating_add(before, sink->downloaded());
  sink->report(*job.overall_done);
  return {};
}

}  // namespace murmelo::catalogue
