// The speech models' folders in the data home and the bundle checks that say whether a model's files are
// on disk.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "settings/asr_model.h"

namespace murmelo::asr {

// The model's folder id: the name of its folder inside the data home's `models` folder.
constexpr std::string_view folder_name(settings::AsrModel m) {
  switch (m) {
    case settings::AsrModel::ParakeetEn:
      return "parakeet-tdt-0.6b-v2-int8";
    case settings::AsrModel::ParakeetMulti:
      return "parakeet-tdt-0.6b-v3-int8";
    case settings::AsrModel::OmniLingual:
      return "omnilingual-asr-300m-ctc-int8";
    case settings::AsrModel::CohereTranscribe:
      return "cohere-transcribe-14-lang-int8-2026-04-01";
    case settings::AsrModel::WhisperTurbo:
      return "whisper-turbo-int8";
  }
  return {};
}

// data_dir()/models/<folder id>. Touches no file.
std::filesystem::path model_folder(settings::AsrModel m);

// The bundle paths under `folder`, in the order the engines keep them. Touch no file.
// Parakeet (both models): encoder, decoder, joiner, tokens.
std::array<std::filesystem::path, 4> parakeet_files(const std::filesystem::path& folder);
// Whisper Turbo: encoder, decoder, tokens.
std::array<std::filesystem::path, 3> whisper_files(const std::filesystem::path& folder);
// Cohere: encoder, decoder, tokens and the encoder's external data, which must lie beside the encoder.
std::array<std::filesystem::path, 4> cohere_files(const std::filesystem::path& folder);

// True when the file system reports an entry at every path (following links). Size, kind and content are
// not looked at, so an empty file or a folder counts; a path whose metadata cannot be read counts as
// missing. Never fails.
bool parakeet_bundle_ready(std::span<const std::filesystem::path> files);
bool whisper_bundle_ready(std::span<const std::filesystem::path> files);
bool omnilingual_bundle_ready(std::span<const std::filesystem::path> files);
bool cohere_bundle_ready(std::span<const std::filesystem::path> files);

// The Cohere folder holds its four files and is sealed as a whole extraction (core/folder_seal.h), with
// every file still of the size it was unpacked at: a folder that an interrupted extraction left behind does
// not count. Never fails.
bool cohere_folder_complete(const std::filesystem::path& folder);

// Every bundle file of the model is present (for Cohere: its folder is complete) in its folder under the
// current data home. Writes and logs nothing; never fails.
bool bundle_installed(settings::AsrModel m);

}  // namespace murmelo::asr
