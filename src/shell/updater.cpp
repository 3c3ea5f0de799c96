/*
 * Finds a newer release at the configured endpoint, downloads its package and replaces the program
 * file once the package's minisign signature has been verified. check_for_update fetches a JSON
 * entry and returns it when its version is newer than the running one. download_and_install takes
 * such an entry, streams the package into a part file, maps that file and passes its bytes to
 * verify_minisign. The trusted comment this returns goes to check_signed_release, which compares
 * it with the entry, and then the program is overwritten. The steps depend on this order, and the
 * first failure ends the run.
 */
#include "shell/updater.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/fs.h"
#include "core/pool.h"
#include "core/time.h"
#include "net/http_client.h"
#include "settings/data_dir.h"

namespace murmelo::shell {
namespace {

// The endpoint's answer may be at most 1 MiB; the package has its own limit in the configuration.
constexpr size_t kMaxEntryBytes = 1 << 20;
// Both the key and the signature carry this id between their two-byte algorithm mark and the
// actual key or signature bytes.
constexpr size_t kKeyIdBytes = 8;

// Line breaks are skipped, and since no end pointer is passed, any other stray character makes
// libsodium reject the whole text. sodium_init may be called repeatedly and is negative only on
// failure; verify_minisign relies on this call to have the library ready before it checks
// signatures.
core::Result<std::string> base64_decode(std::string_view text) {
  if (sodium_init() < 0) return core::Error("the signature library could not start");
  // Four Base64 characters give at most three bytes, so a buffer as long as the text is always
  // large enough; it is cut to the real length afterwards.
  std::string out(text.size(), '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        "\r\n", &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return core::Error("not valid Base64");
  }
  out.resize(len);
  return out;
}

// The results are views into `text`, which must outlive them. Blank lines are kept, because
// verify_minisign picks lines by position, but a final line break adds no empty line: "a\r\nb\n"
// gives "a" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    pos = end + 1;
  }
  return out;
}

// An empty `pre` means a full release, which compare_pre ranks above its pre-releases.
struct Semver {
  std::array<std::uint64_t, 3> core{};
  std::string pre;
};

// Splits a version from the right: "1.4.0-rc.1+b7" first loses "+b7", then gives `pre` "rc.1" and
// `core` 1, 4, 0. The build part must go first, as a dash inside it would otherwise be taken for
// the start of a pre-release.
core::Result<Semver> parse_semver(std::string_view text) {
  const core::Error bad("not a semantic version: " + std::string(text));
  Semver v;
  text = text.substr(0, text.find('+'));
  const size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    if (v.pre.empty()) return bad;
    text = text.substr(0, dash);
  }
  for (int i = 0; i < 3; ++i) {
    const size_t dot = text.find('.');
    const std::string_view part = i < 2 ? text.substr(0, dot) : text;
    if (part.empty() || (i < 2 && dot == std::string_view::npos)) return bad;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v.core[i]);
    if (ec != std::errc() || end != part.data() + part.size()) return bad;
    if (i < 2) text.remove_prefix(dot + 1);
  }
  return v;
}

// Pre-release identifiers compared as semantic versioning orders them.
int compare_pre(const std::string& a, const std::string& b) {
  if (a == b) return 0;
  // A version without a pre-release part is the later one: 1.2.0 comes after 1.2.0-rc.1.
  if (a.empty()) return 1;
  if (b.empty()) return -1;
  std::vector<std::string_view> pa, pb;
  for (auto* parts : {&pa, &pb}) {
    const std::string& s = parts == &pa ? a : b;
    size_t pos = 0;
    // For "rc.1" the loop takes 0 to 2, then 3 to 4, and stops at 5. find returns npos on the last
    // identifier, and min turns that into the end of the string.
    while (pos <= s.size()) {
      const size_t end = std::min(s.find('.', pos), s.size());
      parts->emplace_back(s.data() + pos, end - pos);
      pos = end + 1;
    }
  }
  for (size_t i = 0; i < std::min(pa.size(), pb.size()); ++i) {
    std::uint64_t na = 0, nb = 0;
    // An identifier counts as a number when from_chars reads it to its end. Numbers are compared
    // by value, so alpha.9 comes before alpha.10, which comparing text would reverse.
    const bool a_num =
        std::from_chars(pa[i].data(), pa[i].data() + pa[i].size(), na).ptr == pa[i].data() + pa[i].size();
    const bool b_num =
        std::from_chars(pb[i].data(), pb[i].data() + pb[i].size(), nb).ptr == pb[i].data() + pb[i].size();
    if (a_num && b_num && na != nb) return na < nb ? -1 : 1;
    // A number ranks below text: rc.1 comes before rc.beta.
    if (a_num != b_num) return a_num ? -1 : 1;
    if (!a_num && pa[i] != pb[i]) return pa[i] < pb[i] ? -1 : 1;
  }
  // When all shared identifiers are equal, the longer list is the later version: alpha comes
  // before alpha.1.
  return pa.size() == pb.size() ? 0 : (pa.size() < pb.size() ? -1 : 1);
}

// Collects a small answer in memory. The status code is only stored, because check_for_update has
// to tell 204 from other answers. The size is tested after appending, so the body can pass the
// limit by the chunk that causes the error.
class BodySink final : public net::ResponseSink {
 public:
  explicit BodySink(size_t limit) : limit_(limit) {}
  core::Status on_head(const net::ResponseHead& head) override {
    code_ = head.code;
    return {};
  }
  core::Status on_body(std::string_view chunk) override {
    body_.append(chunk);
    if (body_.size() > limit_) return core::Error("the update answer is too large");
    return {};
  }
  int code() const { return code_; }
  const std::string& body() const { return body_; }

 private:
  size_t limit_;
  int code_ = 0;
  std::string body_;
};

// Streams the package to disk, never past `limit` bytes.
class FileSink final : public net::ResponseSink {
 public:
  // The sink neither owns nor closes the descriptor, and it keeps a reference to `progress`, so
  // both must outlive it.
  FileSink(int fd, std::uint64_t limit, const std::function<void(const UpdateProgress&)>& progress)
      : fd_(fd), limit_(limit), progress_(progress) {}
  core::Status on_head(const net::ResponseHead& head) override {
    // Any other status is refused before a byte is written, so an error page never lands in the
    // part file.
    if (head.code != 200) return core::Error(fmt::format("the update download answered {}", head.code));
    // An announced length over the limit fails at once. The header may be missing, so on_body
    // counts the real bytes as well.
    if (head.content_length && *head.content_length > limit_) return too_large();
    if (progress_) progress_({UpdateProgress::Kind::Started, head.content_length, 0});
    return {};
  }
  core::Status on_body(std::string_view chunk) override {
    // received_ never exceeds limit_, so the subtraction cannot wrap, while adding the chunk's
    // size first could. With a limit of 100 and 90 received, a chunk of 11 is refused because 11 >
    // 10.
    if (chunk.size() > limit_ - received_) return too_large();
    received_ += chunk.size();
    if (core::Status written = core::write_all(fd_, chunk, "failed to write whole buffer"); !written) {
      return std::move(written).error().context("could not write the downloaded update");
    }
    // Reports the size of this chunk, not the running total; the receiver has to add them up.
    if (progress_) progress_({UpdateProgress::Kind::Progress, std::nullopt, chunk.size()});
    return {};
  }

 private:
  core::Error too_large() const {
    return core::Error(fmt::format("the update package is larger than {} bytes", limit_));
  }

  int fd_;
  std::uint64_t limit_;
  std::uint64_t received_ = 0;
  const std::function<void(const UpdateProgress&)>& progress_;
};

// A file mapped read-only, so a package of hundreds of MiB is verified and copied without a heap copy.
class MappedFile {
 public:
  static core::Result<MappedFile> open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return core::Error::from_os(errno).context("open " + core::path_text(path));
    // The descriptor is closed on return; a mapping stays valid without it.
    core::UniqueFd file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return core::Error::from_os(errno).context("stat " + core::path_text(path));
    MappedFile out;
    out.size_ = static_cast<size_t>(st.st_size);
    // mmap refuses a length of zero, so an empty file keeps a null pointer and bytes() gives an
    // empty view.
    if (out.size_ == 0) return out;
    void* data = ::mmap(nullptr, out.size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (data == MAP_FAILED) return core::Error::from_os(errno).context("map " + core::path_text(path));
    out.data_ = data;
    return out;
  }
  // The source is left with a null pointer, so only the new object unmaps the memory.
  MappedFile(MappedFile&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  MappedFile& operator=(MappedFile&&) = delete;
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  std::string_view bytes() const {
    return data_ == nullptr ? std::string_view() : std::string_view(static_cast<const char*>(data_), size_);
  }

 private:
  MappedFile() = default;
  void* data_ = nullptr;
  size_t size_ = 0;
};

// The value of `key:` among the trusted comment's fields (separated by tabs or spaces).
std::optional<std::string_view> comment_field(std::string_view comment, std::string_view key) {
  size_t pos = 0;
  while (pos < comment.size()) {
    const size_t end = std::min(comment.find_first_of("\t ", pos), comment.size());
    const std::string_view field = comment.substr(pos, end - pos);
    if (field.size() > key.size() && field.starts_with(key) && field[key.size()] == ':') {
      return field.substr(key.size() + 1);
    }
    pos = end + 1;
  }
  return std::nullopt;
}

// The last segment of the package address's path: the file name the release was signed under.
std::string_view package_file_name(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  return url.substr(url.rfind('/') + 1);
}

// The comparison is exact, so the scheme has to be written in lower case.
core::Status require_https(std::string_view url) {
  if (url.substr(0, 8) != "https://")
    return core::Error("the updater only uses https addresses: " + std::string(url));
  return {};
}

core::Result<net::HttpClient> update_client(const UpdaterConfig& config) {
  net::TransferLimits limits;
  limits.ca_file = config.ca_file;
  return net::HttpClient::build(limits, "murmelo-updater");
}

}  // namespace

// Accepts two shapes: an entry with a `platforms` object, where the package is looked up under
// `target`, or a flat entry holding `url` and `signature` itself. The version and date are checked
// here, so a malformed entry fails before anything is downloaded.
core::Result<ReleaseEntry> parse_release_entry(const nlohmann::json& entry, std::string_view target) {
  if (!entry.is_object()) return core::Error("the release entry is not an object");
  ReleaseEntry out;
  out.raw = entry;
  const auto text = [&](const nlohmann::json& o, const char* key,
                        bool required) -> core::Result<std::string> {
    const auto it = o.find(key);
    // A null value counts as missing: an error for a required key, empty text for an optional one.
    if (it == o.end() || it->is_null()) {
      if (required) return core::Error(fmt::format("the release entry has no `{}`", key));
      return std::string();
    }
    if (!it->is_string()) return core::Error(fmt::format("the release entry's `{}` is not text", key));
    return it->get<std::string>();
  };
  MURMELO_TRY_ASSIGN(out.version, text(entry, "version", true));
  MURMELO_TRY_STATUS(parse_semver(out.version));
  MURMELO_TRY_ASSIGN(out.notes, text(entry, "notes", false));
  MURMELO_TRY_ASSIGN(out.pub_date, text(entry, "pub_date", false));
  if (!out.pub_date.empty() && !core::parse_rfc3339(out.pub_date)) {
    return core::Error("the release entry's `pub_date` is not an RFC 3339 time");
  }
  const nlohmann::json* package = &entry;
  if (const auto platforms = entry.find("platforms"); platforms != entry.end() && platforms->is_object()) {
    const auto it = platforms->find(target);
    if (it == platforms->end())
      return core::Error(fmt::format("the release entry offers nothing for {}", target));
    package = &*it;
  }
  MURMELO_TRY_ASSIGN(out.url, text(*package, "url", true));
  MURMELO_TRY_ASSIGN(out.signature, text(*package, "signature", true));
  return out;
}

core::Result<bool> is_newer_version(std::string_view offered, std::string_view running) {
  MURMELO_TRY_ASSIGN(const Semver a, parse_semver(offered));
  MURMELO_TRY_ASSIGN(const Semver b, parse_semver(running));
  // The arrays compare number by number from the left, so 1.10.0 is newer than 1.9.9. The
  // pre-release part decides only when all three are equal, and equal versions are not newer.
  if (a.core != b.core) return a.core > b.core;
  return compare_pre(a.pre, b.pre) > 0;
}

// Checks two signatures with the same key, one over the data and one over the trusted comment, and
// returns that comment only when both hold. Key and signature arrive as whole minisign files
// wrapped in a further layer of Base64, so each is decoded once as a file and then again by line.
core::Result<std::string> verify_minisign(std::string_view pubkey_base64, std::string_view signature_base64,
                                          std::string_view data) {
  MURMELO_TRY_ASSIGN(const std::string key_file, base64_decode(pubkey_base64));
  const std::vector<std::string_view> key_lines = lines_of(key_file);
  if (key_lines.size() < 2) return core::Error("the public key is not a minisign key");
  MURMELO_TRY_ASSIGN(const std::string key, base64_decode(key_lines[1]));
  // The expected length is 2 + 8 + 32 = 42 bytes: algorithm mark, key id and Ed25519 public key.
  if (key.size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES || key.compare(0, 2, "Ed") != 0) {
    return core::Error("the public key is not a minisign Ed25519 key");
  }
  const auto* pk = reinterpret_cast<const unsigned char*>(key.data() + 2 + kKeyIdBytes);

  MURMELO_TRY_ASSIGN(const std::string sig_file, base64_decode(signature_base64));
  const std::vector<std::string_view> sig_lines = lines_of(sig_file);
  if (sig_lines.size() < 4) return core::Error("the signature is not a minisign signature");
  MURMELO_TRY_ASSIGN(const std::string sig, base64_decode(sig_lines[1]));
  // Here it is 2 + 8 + 64 = 74 bytes. The exact length must be established before the pointers
  // below reach into the string.
  if (sig.size() != 2 + kKeyIdBytes + crypto_sign_BYTES)
    return core::Error("the signature is not a minisign signature");
  // The id merely tells which key was used and gives a clearer message; the proof is the signature
  // check below.
  if (sig.compare(2, kKeyIdBytes, key, 2, kKeyIdBytes) != 0)
    return core::Error("the update was signed with another key");
  const std::string_view algorithm = std::string_view(sig).substr(0, 2);
  const auto* signature = reinterpret_cast<const unsigned char*>(sig.data() + 2 + kKeyIdBytes);

  int verified = -1;
  // "Ed" signs the data itself, "ED" its 64-byte BLAKE2b hash. The mark therefore decides what is
  // handed to the verification.
  if (algorithm == "Ed") {
    verified = crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(data.data()),
                                           data.size(), pk);
  } else if (algorithm == "ED") {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size(), nullptr, 0);
    verified = crypto_sign_verify_detached(signature, digest, sizeof digest, pk);
  } else {
    return core::Error("the signature uses an unknown algorithm");
  }
  if (verified != 0) return core::Error("the update's signature does not verify");

  const std::string_view trusted_prefix = "trusted comment: ";
  if (sig_lines[2].substr(0, trusted_prefix.size()) != trusted_prefix)
    return core::Error("the signature has no trusted comment");
  MURMELO_TRY_ASSIGN(const std::string global, base64_decode(sig_lines[3]));
  if (global.size() != crypto_sign_BYTES) return core::Error("the signature's trusted comment is not signed");
  // The second signature covers the 64 bytes of the first followed by the comment's text without
  // its prefix. This ties the comment to this package: one taken from another release would not
  // verify.
  std::string signed_comment(sig.substr(2 + kKeyIdBytes));
  signed_comment.append(sig_lines[2].substr(trusted_prefix.size()));
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global.data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), pk) != 0) {
    return core::Error("the signature's trusted comment does not verify");
  }
  return std::string(sig_lines[2].substr(trusted_prefix.size()));
}

// The signature over the data says nothing about how the release is offered, so the entry's claims
// are compared with the signed comment. Without this, a correctly signed older package could be
// installed under a newer version number.
core::Status check_signed_release(std::string_view trusted_comment, const ReleaseEntry& entry,
                                  std::string_view running) {
  const std::optional<std::string_view> version = comment_field(trusted_comment, "version");
  const std::optional<std::string_view> file = comment_field(trusted_comment, "file");
  if (!version || !file) return core::Error("the update's signature does not name its version and file");
  if (*file != package_file_name(entry.url)) {
    return core::Error(
        fmt::format("the update's signature is for {}, not {}", *file, package_file_name(entry.url)));
  }
  if (*version != entry.version) {
    return core::Error(
        fmt::format("the update's signature is for version {}, not the offered {}", *version, entry.version));
  }
  // The entry's version was compared when checking for updates, but that number was unsigned; here
  // the signed one has to be newer than the running program.
  MURMELO_TRY_ASSIGN(const bool newer, is_newer_version(*version, running));
  if (!newer) {
    return core::Error(
        fmt::format("the update's signed version {} is not newer than the running {}", *version, running));
  }
  return {};
}

// Asks the first configured endpoint only. An empty optional means there is nothing to install,
// either because the answer was 204 or because the offered version is not newer; failures are
// returned as errors.
core::Result<std::optional<ReleaseEntry>> check_for_update(const UpdaterConfig& config,
                                                           std::string_view running,
                                                           std::chrono::milliseconds timeout,
                                                           core::BlockingPool& pool) {
  if (config.endpoints.empty()) return core::Error("no update endpoint is configured");
  const std::string endpoint = config.endpoints.front();
  MURMELO_TRY_STATUS(require_https(endpoint));
  // The task captures copies, because after a timeout it may still be running when this function
  // and its arguments are gone.
  auto task = pool.spawn([endpoint, config]() -> core::Result<std::pair<int, std::string>> {
    MURMELO_TRY_ASSIGN(net::HttpClient client, update_client(config));
    BodySink sink(kMaxEntryBytes);
    MURMELO_TRY_STATUS(client.get(endpoint, sink));
    return std::pair<int, std::string>(sink.code(), sink.body());
  });
  if (!task.wait_for(timeout, core::Clock::real())) {
    task.abandon();
    return core::Error("the update check timed out");
  }
  auto outcome = task.wait();
  // There are two layers of failure: `outcome` tells whether the task itself ended properly,
  // `answer` whether the request inside it succeeded.
  if (!outcome) return core::Error(outcome.error().to_string());
  core::Result<std::pair<int, std::string>> answer = std::move(outcome).value();
  if (!answer) return std::move(answer).error();
  if (answer->first == 204) return std::optional<ReleaseEntry>();
  if (answer->first < 200 || answer->first > 299)
    return core::Error(fmt::format("the update endpoint answered {}", answer->first));
  const nlohmann::json doc = nlohmann::json::parse(answer->second, nullptr, false);
  if (doc.is_discarded()) return core::Error("the update endpoint's answer is not JSON");
  MURMELO_TRY_ASSIGN(ReleaseEntry entry, parse_release_entry(doc, config.target));
  MURMELO_TRY_ASSIGN(const bool newer, is_newer_version(entry.version, running));
  if (!newer) return std::optional<ReleaseEntry>();
  return std::optional<ReleaseEntry>(std::move(entry));
}

// Runs the whole transfer on the calling thread, so it blocks until the end. The program file is
// not touched before the signature and the signed comment have both been accepted.
core::Status download_and_install(const UpdaterConfig& config, const ReleaseEntry& entry,
                                  std::string_view running, const std::filesystem::path& program,
                                  const std::function<void(const UpdateProgress&)>& progress) {
  MURMELO_TRY_STATUS(require_https(entry.url));
  const std::filesystem::path folder = settings::data_dir() / "updates";
  MURMELO_TRY_STATUS(core::create_dir_all(folder));
  const std::filesystem::path part = folder / "murmelo-update.part";
  // Nothing that was not verified stays behind, whichever way this ends.
  struct PartRemover {
    const std::filesystem::path& path;
    ~PartRemover() {
      std::error_code ec;
      // The error code overload keeps a failed removal from throwing out of the destructor.
      std::filesystem::remove(path, ec);
    }
  } remover{part};
  {
    // O_TRUNC empties a part file left by an interrupted run. The surrounding block closes the
    // file before it is mapped for verification.
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return core::Error::from_os(errno).context("create " + core::path_text(part));
    core::UniqueFd file(fd);
    MURMELO_TRY_ASSIGN(net::HttpClient client, update_client(config));
    FileSink sink(fd, config.max_package_bytes, progress);
    MURMELO_TRY_STATUS(client.get(entry.url, sink));
    // Write errors that the system delayed show up here, before the file is read back.
    if (::fsync(fd) != 0) return core::Error::from_os(errno).context("could not write the downloaded update");
  }
  // Finished means the download is complete; verification and installation are still to come and
  // may fail.
  if (progress) progress({UpdateProgress::Kind::Finished, std::nullopt, 0});
  MURMELO_TRY_ASSIGN(const MappedFile package, MappedFile::open(part));
  MURMELO_TRY_ASSIGN(const std::string comment,
                     verify_minisign(config.pubkey, entry.signature, package.bytes()));
  MURMELO_TRY_STATUS(check_signed_release(comment, entry, running));
  // The temporary file lies in the program's own folder because a rename can replace a file only
  // within one file system.
  const std::filesystem::path tmp = program.parent_path() / ".murmelo-update.tmp";
  MURMELO_TRY_STATUS(core::write_file_atomic(program, package.bytes(), tmp));
  // The new file needs execute permission for the program to start again.
  if (::chmod(program.c_str(), 0755) != 0)
    return core::Error::from_os(errno).context("chmod " + core::path_text(program));
  return {};
}

}  // namespace murmelo::shell
