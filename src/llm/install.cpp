/*
 * Installs and deletes the language-model server and its model file. An install first makes sure
 * the server program is there, fetching and unpacking its archive if not, and then does the same
 * for the model, so what is already in place is not fetched again. Before each fetch the row from
 * the plan is completed with the digest to check against. The outer download and delete functions
 * both work under the sidecar's install lock and call back only after letting go of it.
 */
#include "llm/install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "catalogue/published_digest.h"
#include "catalogue/unpack_bound.h"
#include "core/fs.h"
#include "core/log.h"
#include "llm/server_archive.h"
#include "net/http_client.h"
#include "settings/data_dir.h"

namespace murmelo::llm {
namespace {

namespace fs = std::filesystem;

constexpr char kUserAgent[] = "murmelo";
constexpr char kServerSubject[] = "the AI brain's server";
constexpr char kModelSubject[] = "the AI brain's model";

// Deletes every "*.gguf" file in `folder` other than the current model; failures are ignored.
void remove_superseded_models(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path& path = it->path();
    const std::string name = path.filename().string();
    // The last dot decides, and a name that merely starts with it, such as ".gguf", does not count
    // as having an extension.
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "gguf") continue;
    if (name == sidecar::kModelFile) continue;
    core::log::info(sidecar::kLogTarget,
                    fmt::format("removing superseded LLM model {}", core::path_text(path)));
    // A separate error code, so that a failed removal does not look like a failed directory step
    // and end the loop.
    std::error_code ignored;
    fs::remove(path, ignored);
  }
}

core::Status download(const catalogue::DownloadContext& context, net::HttpClient& client, const char* key,
                      const fs::path& destination, const LlmDownloadRow& row) {
  // The job points at this local counter as well as at the context and the client, so it must not
  // outlive this call.
  uint64_t overall_done = 0;
  catalogue::DownloadJob job{key,      destination, "",      1,          1,
                             row.size, &context,    &client, row.spec(), &overall_done};
  return catalogue::download_file(job);
}

// The row with the digest its file is checked against: its own (a pinned one), else the one its host lists.
core::Result<LlmDownloadRow> verified_row(net::HttpClient& client, const LlmInstallPlan& plan,
                                          const LlmDownloadRow& row, const char* subject,
                                          const core::CancelFlag& cancel) {
  LlmDownloadRow out = row;
  MURMELO_TRY_ASSIGN(std::optional<std::string> listed,
                     catalogue::listed_sha256(client, row.spec(), plan.release_api, subject, cancel));
  // With no listed digest, the copy keeps whatever the plan's row carried.
  if (listed) out.sha256 = std::move(listed);
  return out;
}

// The server row with the digest its archive is checked against. Without one the archive is not fetched at
// all.
core::Result<LlmDownloadRow> verified_server_row(net::HttpClient& client, const LlmInstallPlan& plan,
                                                 const core::CancelFlag& cancel) {
  MURMELO_TRY_ASSIGN(LlmDownloadRow row, verified_row(client, plan, plan.server, kServerSubject, cancel));
  if (!row.sha256) {
    return catalogue::install_refusal(kServerSubject, "this build has no digest to check it against");
  }
  return row;
}

// The last component of a URL's path: the file name a release lists its file under.
std::string archive_file_name(std::string_view url) {
  // The query and fragment go first, so that a slash inside them is not taken for a path
  // separator: "/a/b.zip?x=/y" gives "b.zip".
  url = url.substr(0, url.find_first_of("?#"));
  const std::size_t slash = url.rfind('/');
  return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

// The downloader deletes an archive whose digest differs (its documented "SHA256 mismatch for ..." error);
// that is a release at odds with the digest, which another attempt would only fetch again.
core::Status download_server(const catalogue::DownloadContext& context, net::HttpClient& client,
                             const LlmDownloadRow& row, bool pinned) {
  core::Status done = download(context, client, kLlamaServerKey, llm_server_archive_path(), row);
  // Recognized by the wording of the message alone, so this prefix must change together with the
  // downloader's text. Other errors pass through unchanged.
  if (!done && done.error().message().starts_with("SHA256 mismatch for ")) {
    return std::move(done).error().context(
        catalogue::install_refusal(kServerSubject,
                                   fmt::format("{} does not match the digest {}", archive_file_name(row.url),
                                               pinned ? "this build pins" : "its release publishes"))
            .message());
  }
  return done;
}

}  // namespace

catalogue::ModelFileSpec LlmDownloadRow::spec() const {
  catalogue::ModelFileSpec out;
  out.name = name;
  out.url = url;
  out.size = size;
  out.size_is_exact = size_is_exact;
  out.digest_listed = digest_listed;
  if (sha256) out.sha256 = *sha256;
  return out;
}

LlmInstallPlan default_llm_install_plan() {
  LlmInstallPlan plan;
  plan.server.name = "llama-server (linux-cpu-x64)";
  plan.server.url = std::string("https://") + MURMELO_RELEASE_HOST + MURMELO_LLAMA_SERVER_PATH;
  plan.server.size = MURMELO_LLAMA_SERVER_SIZE;
  // A SHA-256 digest is 64 characters in hex. A value of any other length counts as not pinned,
  // and digest_listed below then becomes true.
  if (std::string_view(MURMELO_LLAMA_SERVER_SHA256).size() == 64) {
    plan.server.sha256 = MURMELO_LLAMA_SERVER_SHA256;
  }
  plan.server.digest_listed = !plan.server.sha256;
  plan.model.name = std::string(sidecar::kModelFile);
  plan.model.url = std::string("https://") + MURMELO_MODEL_HOST +
                   "/unsloth/Qwen3-4B-Instruct-2507-GGUF/resolve/main/Qwen3-4B-Instruct-2507-Q4_K_M.gguf";
  plan.model.size = sidecar::kModelSize;
  plan.model.size_is_exact = true;  // a file of another size is fetched again, so none is put in place
  if (std::string_view(MURMELO_LLM_MODEL_SHA256).size() == 64) plan.model.sha256 = MURMELO_LLM_MODEL_SHA256;
  plan.model.digest_listed = !plan.model.sha256;
  plan.release_api = catalogue::release_api_origin();
  return plan;
}

// The archive lies beside the runtime directory, not in it: a directory named "bin" gives
// "bin.zip", and the extraction folder below is "bin.partial".
fs::path llm_server_archive_path() { return fs::path(sidecar::runtime_dir()).replace_extension("zip"); }

fs::path llm_extraction_dir() { return fs::path(sidecar::runtime_dir()).replace_extension("partial"); }

core::Status ensure_llm_installed(const catalogue::DownloadContext& context, const LlmInstallPlan& plan) {
  core::Result<net::HttpClient> built = net::HttpClient::build(net::TransferLimits{}, kUserAgent);
  if (!built) return std::move(built).error().context("building the HTTP client failed");
  net::HttpClient client = std::move(built).value();

  struct stat st {};
  // Only the program's presence is tested, so an existing server is kept whatever digest the plan
  // now names.
  if (::stat(sidecar::server_program().c_str(), &st) != 0) {
    // The archive becomes a program we run: without a digest to check it against, it is not installed.
    MURMELO_TRY_ASSIGN(const LlmDownloadRow server, verified_server_row(client, plan, context.cancel));
    // Creating the parent is enough, since the archive is written next to the runtime directory.
    MURMELO_TRY_STATUS(core::mkdir_all(sidecar::runtime_dir().parent_path()));
    // The pinned flag comes from the plan, because the verified row holds a digest in either case
    // and no longer shows where it came from.
    MURMELO_TRY_STATUS(download_server(context, client, server, plan.server.sha256.has_value()));
    // The archive's real size, or 0 if it cannot be read, goes into the unpacking limit along with
    // the planned size.
    const uint64_t received =
        ::stat(llm_server_archive_path().c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    MURMELO_TRY_STATUS(sidecar::unzip_llama_server(
        llm_server_archive_path(), llm_extraction_dir(), sidecar::runtime_dir(),
        catalogue::unpack_ceiling(plan.server.size, received, catalogue::kProgramArchiveUnpackFactor)));
    ::unlink(llm_server_archive_path().c_str());
  }

  const fs::path model = sidecar::model_path();
  // The size is held against kModelSize, not the plan's figure, so a plan for a model of another
  // size would have its file deleted and fetched again on the next call.
  if (::stat(model.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) != sidecar::kModelSize) {
    core::log::warn(sidecar::kLogTarget,
                    fmt::format("LLM model on disk is {} bytes, expected {} \xE2\x80\x94 re-downloading",
                                st.st_size, sidecar::kModelSize));
    if (::unlink(model.c_str()) != 0) {
      return core::Error::from_os(errno).context(fmt::format("remove {}", core::path_text(model)));
    }
  }
  // This second look covers both cases, a file that was never there and one just removed for its
  // size; only a file of the right size ends the install here.
  if (::stat(model.c_str(), &st) == 0) return {};

  MURMELO_TRY_ASSIGN(const LlmDownloadRow model_row,
                     verified_row(client, plan, plan.model, kModelSubject, context.cancel));
  MURMELO_TRY_STATUS(core::mkdir_all(model.parent_path()));
  // Older models go before the fetch, so they need not share the disk with the new one. A failed
  // digest lookup has already returned by now and leaves them alone.
  remove_superseded_models(model.parent_path());
  return download(context, client, kLlmModelKey, model, model_row);
}

core::Result<bool> download_llm_model(sidecar::LlamaSidecar& sidecar,
                                      const catalogue::DownloadContext& context, const LlmInstallPlan& plan,
                                      const std::function<void()>& on_installed) {
  // Tries the lock instead of waiting, so a second caller gets false at once, which means that an
  // install is already running and not that it failed. The progress checks also catch a download
  // under either key that does not hold this lock.
  std::unique_lock lock(sidecar.install_lock(), std::try_to_lock);
  if (!lock.owns_lock() || catalogue::inflight_progress_get(kLlmModelKey) ||
      catalogue::inflight_progress_get(kLlamaServerKey)) {
    core::log::info(sidecar::kLogTarget,
                    "download_llm_model: install already in flight \xE2\x80\x94 joining");
    return false;
  }
  // Both entries live until the function returns, since one install may fetch the server and then
  // the model.
  const catalogue::DownloadCancelEntry cancel_server(kLlamaServerKey, context.cancel);
  const catalogue::DownloadCancelEntry cancel_model(kLlmModelKey, context.cancel);
  MURMELO_TRY_STATUS(ensure_llm_installed(context, plan));
  // Released before the callback, so that the callback may itself reach code that takes the
  // install lock, such as delete_llm_model().
  lock.unlock();
  if (on_installed) on_installed();
  return true;
}

core::Status delete_llm_files() {
  auto remove_folder = [](const fs::path& path) -> core::Status {
    std::error_code ec;
    // symlink_status() does not follow links, so a symbolic link at this path is left as it is. A
    // missing folder counts as success.
    if (!fs::is_directory(fs::symlink_status(path, ec))) return {};
    fs::remove_all(path, ec);
    if (ec) return core::Error::from_os(ec.value()).context(fmt::format("remove {}", core::path_text(path)));
    return {};
  };
  // The order matters on failure: an error here returns before the model is touched. The
  // extraction folder comes last, and its result is ignored.
  MURMELO_TRY_STATUS(remove_folder(sidecar::runtime_dir()));
  const fs::path model = sidecar::model_path();
  struct stat st {};
  // lstat() looks at the entry itself, so a link whose target is gone is still found and removed.
  if (::lstat(model.c_str(), &st) == 0 && ::unlink(model.c_str()) != 0) {
    return core::Error::from_os(errno).context(fmt::format("remove {}", core::path_text(model)));
  }
  (void)remove_folder(llm_extraction_dir());
  return {};
}

core::Status delete_llm_model(sidecar::LlamaSidecar& sidecar, const std::function<void()>& on_deleted) {
  {
    // Unlike the download, this waits for the lock, so files are not deleted in the middle of an
    // install. The server is stopped before its files go; if deleting then fails, it stays stopped
    // and the callback is not called.
    std::lock_guard lock(sidecar.install_lock());
    sidecar.stop();
    MURMELO_TRY_STATUS(delete_llm_files());
  }
  core::log::info(sidecar::kLogTarget, "deleted LLM sidecar artifacts");
  if (on_deleted) on_deleted();
  return {};
}

}  // namespace murmelo::llm
