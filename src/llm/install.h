// Installing the built-in language model (the llama-server runtime from its release archive, and the model
// file) and removing it again. One installation or removal runs at a time in the process.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "catalogue/download.h"
#include "core/error.h"
#include "llm/sidecar.h"

namespace murmelo::llm {

inline constexpr char kLlamaServerKey[] = "LlamaServer";
inline constexpr char kLlmModelKey[] = "LlmQwen3";

// One download row with owned texts.
struct LlmDownloadRow {
  std::string name;
  std::string url;
  uint64_t size = 0;
  std::optional<std::string> sha256;
  bool size_is_exact = false;
  // Without a digest of its own, the one its host lists is fetched and the file checked against it.
  bool digest_listed = false;

  catalogue::ModelFileSpec spec() const;
};

// The two rows an installation downloads.
struct LlmInstallPlan {
  // The release archive. It becomes a program we run, so it is never installed without a digest: the row's
  // own when the build pins one, else the one its release publishes.
  LlmDownloadRow server;
  // The model: the pinned digest, else the one the model host lists for it.
  LlmDownloadRow model;
  // Where release listings are read from ("https://" and the one release API host this build names).
  std::string release_api;
};

// The rows of this build: the hosts, the archive's path and the digests are build settings; without a
// pinned digest each row is checked against the one its host lists.
LlmInstallPlan default_llm_install_plan();

// The runtime archive and the extraction folder beside the runtime folder.
std::filesystem::path llm_server_archive_path();
std::filesystem::path llm_extraction_dir();

// Puts whatever is missing in place: the runtime (download, extraction, archive removed), then the model
// (a file of the wrong size is downloaded again; other .gguf files in its folder are removed first).
// Blocking; errors end the installation, what was completed stays.
core::Status ensure_llm_installed(const catalogue::DownloadContext& context, const LlmInstallPlan& plan);

// The install command's body: false at once when an installation (or removal) is already running or a
// download of either key is in flight; true after a complete installation, once `on_installed` (the
// backend rebuild) has run.
core::Result<bool> download_llm_model(sidecar::LlamaSidecar& sidecar,
                                      const catalogue::DownloadContext& context, const LlmInstallPlan& plan,
                                      const std::function<void()>& on_installed);

// Removes the runtime folder, the model file and a left-over extraction folder, in that order. Blocking.
core::Status delete_llm_files();

// The removal command's body: waits for a running installation, stops the server, removes the files, logs,
// then runs `on_deleted` (the backend rebuild).
core::Status delete_llm_model(sidecar::LlamaSidecar& sidecar, const std::function<void()>& on_deleted);

}  // namespace murmelo::llm
