// The application's one downloader: a catalogue row fetched to its destination through a ".part" file that
// a later call resumes with a Range request, its SHA-256 checked while the bytes stream, the file moved into
// place only once verified. While a download runs it holds an entry in the two process-wide registries and
// reports "model://progress".
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "catalogue/catalogue.h"
#include "core/cancel.h"
#include "core/error.h"
#include "core/event_sink.h"
#include "net/http_client.h"

namespace murmelo::catalogue {

inline constexpr char kDownloadLogTarget[] = "murmelo_lib::services::model_download";
inline constexpr std::string_view kDownloadRunningText =
    "That download is already running \xE2\x80\x94 give it a moment to finish.";

// One entry of the progress registry.
struct DownloadProgress {
  std::string model;  // the download key
  std::string file_name;
  uint64_t bytes_downloaded = 0;
  std::optional<uint64_t> bytes_total;

  nlohmann::ordered_json to_json() const;
  bool operator==(const DownloadProgress&) const = default;
};

// The payload of "model://progress".
struct ModelProgress {
  std::string model;
  uint64_t file_index = 0;
  uint64_t file_total = 0;
  std::string file_name;
  uint64_t bytes_downloaded = 0;
  std::optional<uint64_t> bytes_total;
  uint64_t overall_bytes = 0;
  uint64_t overall_total = 0;
  std::string phase;

  nlohmann::ordered_json to_json() const;
};

// The destinations being downloaded; paths compare component by component.
bool inflight_path_insert(const std::filesystem::path& destination);
void inflight_path_remove(const std::filesystem::path& destination);

// The latest progress under each download key.
void inflight_progress_set(std::string_view key, std::string_view file_name, uint64_t bytes_downloaded,
                           std::optional<uint64_t> bytes_total);
std::optional<DownloadProgress> inflight_progress_get(std::string_view key);
void inflight_progress_remove(std::string_view key);

core::Status emit_model_progress(core::EventSink& events, const ModelProgress& progress);

// What a downloading command hands to the downloader: where progress events go (may be null) and the
// flag that stops its transfers.
struct DownloadContext {
  std::shared_ptr<core::EventSink> events;
  core::CancelFlag cancel;
};

// Holds a downloading command's cancel flag in the process-wide registry under a download key for as long
// as the command runs, so `cancel_download` can reach it.
class DownloadCancelEntry {
 public:
  DownloadCancelEntry(std::string_view key, const core::CancelFlag& flag);
  ~DownloadCancelEntry();
  DownloadCancelEntry(const DownloadCancelEntry&) = delete;
  DownloadCancelEntry& operator=(const DownloadCancelEntry&) = delete;

 private:
  uint64_t id_;
};

// What a download (or the look-up of its digest) ends with once its command's cancel flag is set.
inline constexpr char kDownloadCancelledText[] = "download cancelled";

// Sets the cancel flag of every command downloading under `key`; false when none runs. The downloads end
// with "download cancelled" about a second later at most, also when no data is arriving.
bool cancel_download(std::string_view key);

struct DownloadJob {
  std::string download_key;
  std::filesystem::path destination;
  std::string phase;
  uint64_t file_index = 1;
  uint64_t file_total = 1;
  uint64_t overall_total = 0;
  const DownloadContext* context = nullptr;
  net::HttpClient* client = nullptr;
  ModelFileSpec spec;
  uint64_t* overall_done = nullptr;  // advanced by this file's bytes on success
};

// Downloads `job.spec` to `job.destination`. Errors: the in-flight refusal; the client's error text when no
// response head arrives or the body breaks off; "model download HTTP error: " and the status error;
// "download cancelled"; the system's error for file operations; "SHA256 mismatch for {name}: expected
// {exp}, got {got}" (the .part file is then deleted). Only a 200, or a 206 that continues the part, is taken
// as the file; the transfer never grows beyond `transfer_ceiling`, and a row of exact size is put in place
// only at exactly that size (a refused or oversized body's .part is deleted). Blocking.
core::Status download_file(DownloadJob& job);

// The most bytes a row's transfer may bring: its size when exact; otherwise twice the nominal size and
// 1 MiB more, as nominal sizes are rounded figures.
uint64_t transfer_ceiling(const ModelFileSpec& spec);

// The destination holds the row's file: any entry counts, except that a row of exact size needs a regular
// file of exactly that size.
bool download_in_place(const std::filesystem::path& destination, const ModelFileSpec& spec);

// The destination with its last extension replaced by "part"; a name without one gains ".part".
std::filesystem::path download_temporary_path(const std::filesystem::path& destination);

}  // namespace murmelo::catalogue
