/*
 * Streams one HTTP response into a temporary file beside the destination, hashing the bytes as
 * they are written, and renames it only once it is complete. The client drives a PartFile: the
 * head opens the file and sets up the progress meter, each body chunk is checked against the size
 * limit, hashed and stored. commit comes last, after a successful transfer, so the final name
 * never refers to a download still under way.
 */
#include "pullweight/fetch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/sha256.h"
#include "core/utf8.h"

namespace murmelo::pullweight {
namespace {

constexpr std::string_view kZeroWrite = "failed to write whole buffer";

void write_stderr_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// The accepted body goes into the temporary file and the digest, with a progress line every twentieth.
class PartFile final : public net::ResponseSink {
 public:
  PartFile(std::string_view name, const std::filesystem::path& temporary, uint64_t max_bytes)
      : name_(name), temporary_(temporary), max_bytes_(max_bytes) {}

  core::Status on_head(const net::ResponseHead& head) override {
    if (head.content_length && *head.content_length > max_bytes_) return too_large();
    meter_ = ProgressMeter(head.content_length.value_or(0));
    // Truncating drops what an interrupted run left, so the file starts empty like the digest and
    // the two cover the same bytes.
    const int fd = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return core::Error::from_os(errno);
    file_ = core::UniqueFd(fd);
    return {};
  }

  core::Status on_body(std::string_view chunk) override {
    // An endless body must not fill the disk.
    if (chunk.size() > max_bytes_ - received_) {
      file_.reset();
      ::unlink(temporary_.c_str());
      return too_large();
    }
    // received_ thus never passes max_bytes_, and the subtraction in the limit test cannot wrap.
    // With a limit of 100 and 90 received, a chunk of 10 still fits and one of 11 is refused.
    received_ += chunk.size();
    digest_.update(chunk);
    if (!chunk.empty()) MURMELO_TRY_STATUS(core::write_all(file_.get(), chunk, kZeroWrite));
    if (const std::optional<uint64_t> percent = meter_.add(chunk.size())) {
      write_stderr_line(fmt::format("  {}: {}%\n", name_, *percent));
    }
    return {};
  }

  // Puts the finished file in place, after the digest check when there is a digest.
  core::Error too_large() const {
    return core::Error(fmt::format("{}: more than {} bytes — discarded", name_, max_bytes_));
  }

  core::Status commit(std::optional<std::string_view> sha256, const std::filesystem::path& destination) {
    // The data must be on the device before the rename makes it the real file: otherwise a crash could
    // leave a short file under the final name that the next run's size test accepts.
    if (::fsync(file_.get()) != 0) return core::Error::from_os(errno);
    file_.reset();
    if (sha256) {
      const std::string actual = digest_.finish_hex();
      if (!digests_match(*sha256, actual)) {
        ::unlink(temporary_.c_str());
        return core::Error(
            fmt::format("{}: checksum mismatch (expected {}, got {}) — discarded", name_, *sha256, actual));
      }
    }
    // Both paths are in the same folder, so the rename replaces an older file in one step.
    if (::rename(temporary_.c_str(), destination.c_str()) != 0) return core::Error::from_os(errno);
    return {};
  }

 private:
  std::string_view name_;
  // Held by reference, like the view in name_: both must outlive this object, as they do in
  // fetch_file.
  const std::filesystem::path& temporary_;
  uint64_t max_bytes_;
  uint64_t received_ = 0;
  core::UniqueFd file_;
  core::Sha256 digest_;
  ProgressMeter meter_{0};
};

}  // namespace

core::Status fetch_file(net::HttpClient& client, std::string_view name, std::string_view url,
                        std::optional<std::string_view> sha256, const std::filesystem::path& destination,
                        uint64_t max_bytes) {
  const std::filesystem::path temporary = temporary_path(destination);
  PartFile part(name, temporary, max_bytes);
  MURMELO_TRY_STATUS(client.get(url, part));
  return part.commit(sha256, destination);
}

std::optional<uint64_t> ProgressMeter::add(uint64_t chunk_length) {
  received_ += chunk_length;
  // For 1000 bytes the step is 50: the first 50 bytes print nothing, one more gives 51 × 100 /
  // 1000 = 5%. The next step counts from 51, not from a round multiple, so the last line may stay
  // below 100%.
  if (content_length_ == 0 || received_ - last_reported_ <= content_length_ / 20) return std::nullopt;
  last_reported_ = received_;
  return received_ * 100 / content_length_;
}

// "a.int8.onnx" becomes "a.int8.part" and ".env" becomes ".env.part". Names that differ only in
// the last extension share one temporary path, so they must not be downloaded at the same time.
std::filesystem::path temporary_path(const std::filesystem::path& destination) {
  const std::string name = destination.filename().string();
  const size_t dot = name.rfind('.');
  const std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
  return std::filesystem::path(destination).replace_filename(stem + ".part");
}

bool digests_match(std::string_view expected, std::string_view actual) {
  // Equal lengths also keep the index below within both views.
  if (expected.size() != actual.size()) return false;
  for (size_t i = 0; i < expected.size(); ++i) {
    if (core::utf8::ascii_lower(expected[i]) != core::utf8::ascii_lower(actual[i])) return false;
  }
  return true;
}

}  // namespace murmelo::pullweight
