// The built-in catalogue of every file the application downloads for speech recognition and speech
// synthesis: where each comes from, its name under the model folder, its size and its SHA-256 digest.
// Static data; every lookup borrows rows that live for the whole program.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "settings/asr_model.h"

namespace murmelo::catalogue {

// One downloadable file of a speech model.
struct ModelFileSpec {
  std::string_view name;  // the file name inside the model folder; the last segment of `url`
  std::string_view url;   // absolute HTTPS address
  // Size in bytes for progress totals and the bound on the transfer: nominal unless `size_is_exact`.
  uint64_t size = 0;
  std::optional<std::string_view> sha256;  // 64 lower-case hex digits
  // The file has exactly `size` bytes (the voice rows): a transfer of another length is never put in place.
  bool size_is_exact = false;
  // The row carries no digest, but its host lists one (see published_digest.h) that the file is checked
  // against; without either, only its size is checked.
  bool digest_listed = false;
};

// One file of the speech-synthesis bundle; it carries no digest of its own.
struct TtsFileSpec {
  std::string_view path;  // relative to the bundle folder, "/"-separated
  std::string_view url;
  uint64_t size = 0;  // exact size in bytes
  // The model host lists its SHA-256: the files it keeps in its large-file store (the ONNX models). For the
  // JSON files it lists only its version control's object id, so they are checked by size only.
  bool digest_listed = false;
};

// The folder of the speech-synthesis bundle under the data home's `models` folder.
inline constexpr std::string_view kTtsBundleFolder = "supertonic-3";
// The files of the bundle's `onnx` folder that the engine needs besides the voice styles.
inline constexpr std::array<std::string_view, 6> kTtsModelFiles = {
    "duration_predictor.onnx", "text_encoder.onnx", "vector_estimator.onnx", "vocoder.onnx", "tts.json",
    "unicode_indexer.json"};

// The model's rows in download order; empty for CohereTranscribe, whose files come from one archive.
std::span<const ModelFileSpec> catalogue_files(settings::AsrModel m);

// The sixteen speech-synthesis rows in download order.
std::span<const TtsFileSpec> tts_files();

// The row of the Cohere archive: no digest of its own (its release lists one), and the file name in its
// address differs from `name`.
ModelFileSpec cohere_archive_spec();

// A speech-synthesis row as the downloader takes it: `name` is the relative path, no digest of its own.
ModelFileSpec to_model_file_spec(const TtsFileSpec& tts);

// The bundle total of a model: the sum of its rows' sizes; for CohereTranscribe the archive's size.
uint64_t bundle_total(settings::AsrModel m);

// The sum of the speech-synthesis rows' sizes.
uint64_t tts_bundle_total();

// The voice bundle's files that the engine opens: the six model files and the style of voice M1, below
// `bundle` (the `supertonic-3` folder). Existence only, as for every catalogue file.
bool tts_bundle_present(const std::filesystem::path& bundle);

}  // namespace murmelo::catalogue
