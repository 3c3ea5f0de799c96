// The process-wide download registries and the progress event. `InflightDownloads` holds the destination
// paths being downloaded, so one file is never fetched twice at once; `DownloadProgressRegistry` holds the
// latest progress per download key for the status queries; `model://progress` tells the web UI how a
// download or an archive extraction advances. Nothing here is stored on disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/cancel.h"
#include "core/error.h"
#include "core/event_sink.h"

namespace murmelo {

inline constexpr char kModelProgressEvent[] = "model://progress";
inline constexpr char kAlreadyRunning[] = "That download is already running — give it a moment to finish.";

// The download keys in use.
inline constexpr char kCohereKey[] = "CohereTranscribe";
inline constexpr char kTtsKey[] = "TtsSupertonic";
inline constexpr char kLlamaServerKey[] = "LlamaServer";
inline constexpr char kLlmModelKey[] = "LlmQwen3";

// One entry of the progress registry; serialised with these keys in this order.
struct DownloadProgress {
  std::string model;  // the download key
  std::string file_name;
  uint64_t bytes_downloaded = 0;
  std::optional<uint64_t> bytes_total;  // null in JSON when unknown

  bool operator==(const DownloadProgress&) const = default;
};
nlohmann::ordered_json to_json(const DownloadProgress& p);

// The payload of `model://progress`, keys in this order.
struct ModelProgress {
  std::string model;
  uint64_t file_index = 0;
  uint64_t file_total = 0;
  std::string file_name;
  uint64_t bytes_downloaded = 0;
  std::optional<uint64_t> bytes_total;
  uint64_t overall_bytes = 0;
  uint64_t overall_total = 0;
  std::string phase;  // "download", "extract" or empty
};
nlohmann::ordered_json to_json(const ModelProgress& p);

// What a downloading command hands to the downloader and the extraction: where events go, and the flag
// that stops the work at its next chunk or entry.
struct DownloadContext {
  std::shared_ptr<EventSink> events;
  CancelFlag cancel_flag;
};

// Adds `path` unless an equal path (compared component by component) is present; true when added.
bool inflight_path_insert(const std::filesystem::path& path);
void inflight_path_remove(const std::filesystem::path& path);

void inflight_progress_set(std::string_view key, std::string_view file_name, uint64_t bytes_downloaded,
                           std::optional<uint64_t> bytes_total);
std::optional<DownloadProgress> inflight_progress_get(std::string_view key);
void inflight_progress_remove(std::string_view key);

// Releases a claimed destination when it goes out of scope.
class InflightGuard {
 public:
  // Claims `path`; nullopt when it is claimed already.
  static std::optional<InflightGuard> claim(std::filesystem::path path);
  InflightGuard(InflightGuard&& other) noexcept;
  InflightGuard& operator=(InflightGuard&&) = delete;
  InflightGuard(const InflightGuard&) = delete;
  ~InflightGuard();

 private:
  explicit InflightGuard(std::filesystem::path path) : path_(std::move(path)) {}
  std::optional<std::filesystem::path> path_;
};

// Removes a download key's progress entry when it goes out of scope.
class ProgressGuard {
 public:
  explicit ProgressGuard(std::string key) : key_(std::move(key)) {}
  ProgressGuard(const ProgressGuard&) = delete;
  ProgressGuard& operator=(const ProgressGuard&) = delete;
  ~ProgressGuard() { inflight_progress_remove(key_); }

 private:
  std::string key_;
};

// Sends `model://progress` to every window. Callers ignore a failure.
Status emit_model_progress(EventSink& events, const ModelProgress& progress);

}  // namespace murmelo
