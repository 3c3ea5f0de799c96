/*
 * Keeps two process-wide tables, each behind its own mutex: the destination paths claimed by
 * running downloads, and the latest progress for each download key. A path enters the first table
 * through a claim and leaves it when the guard that still holds it is destroyed. Progress entries
 * are replaced whole and read back as copies, so callers hold no reference into the table once its
 * lock is released. The functions here lock one table at a time, so there is no lock order to
 * keep. Sending a progress event touches neither table.
 */
#include "catalogue/registry.h"

#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace murmelo {
namespace {

namespace fs = std::filesystem;

// Equal paths hash equally, as the set requires: "a//b" and "a/b" are one entry. Nothing is
// normalised, so "a/./b" is a different one.
struct PathHash {
  std::size_t operator()(const fs::path& p) const noexcept { return fs::hash_value(p); }
};

// Together with std::equal_to<>, is_transparent lets find() take a string_view without building a
// std::string for the lookup.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct Inflight {
  std::mutex mutex;
  std::unordered_set<fs::path, PathHash> paths;
};

struct Progress {
  std::mutex mutex;
  std::unordered_map<std::string, DownloadProgress, StringHash, std::equal_to<>> entries;
};

// Created on first use and kept for the life of the process.
Inflight& inflight() {
  // Never deleted, so a guard destroyed while the process exits still finds a live mutex.
  static auto* registry = new Inflight;
  return *registry;
}

Progress& progress() {
  static auto* registry = new Progress;
  return *registry;
}

nlohmann::ordered_json optional_number(const std::optional<uint64_t>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json to_json(const DownloadProgress& p) {
  nlohmann::ordered_json out;
  out["model"] = p.model;
  out["file_name"] = p.file_name;
  out["bytes_downloaded"] = p.bytes_downloaded;
  out["bytes_total"] = optional_number(p.bytes_total);
  return out;
}

nlohmann::ordered_json to_json(const ModelProgress& p) {
  nlohmann::ordered_json out;
  out["model"] = p.model;
  out["file_index"] = p.file_index;
  out["file_total"] = p.file_total;
  out["file_name"] = p.file_name;
  out["bytes_downloaded"] = p.bytes_downloaded;
  out["bytes_total"] = optional_number(p.bytes_total);
  out["overall_bytes"] = p.overall_bytes;
  out["overall_total"] = p.overall_total;
  out["phase"] = p.phase;
  return out;
}

bool inflight_path_insert(const fs::path& path) {
  Inflight& r = inflight();
  std::lock_guard lock(r.mutex);
  return r.paths.insert(path).second;
}

void inflight_path_remove(const fs::path& path) {
  Inflight& r = inflight();
  std::lock_guard lock(r.mutex);
  r.paths.erase(path);
}

void inflight_progress_set(std::string_view key, std::string_view file_name, uint64_t bytes_downloaded,
                           std::optional<uint64_t> bytes_total) {
  DownloadProgress entry{std::string(key), std::string(file_name), bytes_downloaded, bytes_total};
  Progress& r = progress();
  std::lock_guard lock(r.mutex);
  r.entries.insert_or_assign(std::string(key), std::move(entry));
}

std::optional<DownloadProgress> inflight_progress_get(std::string_view key) {
  Progress& r = progress();
  std::lock_guard lock(r.mutex);
  const auto it = r.entries.find(key);
  if (it == r.entries.end()) return std::nullopt;
  return it->second;
}

void inflight_progress_remove(std::string_view key) {
  Progress& r = progress();
  std::lock_guard lock(r.mutex);
  const auto it = r.entries.find(key);
  if (it != r.entries.end()) r.entries.erase(it);
}

std::optional<InflightGuard> InflightGuard::claim(fs::path path) {
  // The insertion is itself the test, so two threads claiming the same path cannot both succeed.
  if (!inflight_path_insert(path)) return std::nullopt;
  return InflightGuard(std::move(path));
}

InflightGuard::InflightGuard(InflightGuard&& other) noexcept : path_(std::move(other.path_)) {
  // A moved-from optional still holds a value; without this reset the source's destructor would
  // call the removal too.
  other.path_.reset();
}

InflightGuard::~InflightGuard() {
  if (path_) inflight_path_remove(*path_);
}

Status emit_model_progress(EventSink& events, const ModelProgress& p) {
  // The sink's value type keeps no key order; the pages read the payload by key.
  return events.emit(kModelProgressEvent, nlohmann::json::parse(to_json(p).dump()));
}

}  // namespace murmelo
