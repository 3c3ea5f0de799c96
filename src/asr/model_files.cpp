/*
 * Builds the paths of each speech model's files and asks the file system whether they exist. The
 * path builders only join names; bundle_installed picks the list for a model and hands it to that
 * model's readiness check, and the four checks share one stat loop. Cohere alone must also pass
 * the folder seal. No answer is kept here, so a later call sees files added or removed since.
 */
#include "asr/model_files.h"

#include <sys/stat.h>

#include "core/folder_seal.h"
#include "settings/data_dir.h"

namespace murmelo::asr {
namespace {

bool all_present(std::span<const std::filesystem::path> files) {
  // Stops at the first path that cannot be read; an empty list passes.
  for (const std::filesystem::path& file : files) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return false;
  }
  return true;
}

}  // namespace

std::filesystem::path model_folder(settings::AsrModel m) {
  return settings::data_dir() / "models" / folder_name(m);
}

std::array<std::filesystem::path, 4> parakeet_files(const std::filesystem::path& folder) {
  return {folder / "encoder.int8.onnx", folder / "decoder.int8.onnx", folder / "joiner.int8.onnx",
          folder / "tokens.txt"};
}

std::array<std::filesystem::path, 3> whisper_files(const std::filesystem::path& folder) {
  return {folder / "turbo-encoder.int8.onnx", folder / "turbo-decoder.int8.onnx",
          folder / "turbo-tokens.txt"};
}

std::array<std::filesystem::path, 4> cohere_files(const std::filesystem::path& folder) {
  // Tokens stand at index 2 and the external data at index 3, unlike Parakeet's list, where index
  // 3 is the tokens file.
  return {folder / "encoder.int8.onnx", folder / "decoder.int8.onnx", folder / "tokens.txt",
          folder / "encoder.int8.onnx.data"};
}

bool parakeet_bundle_ready(std::span<const std::filesystem::path> files) { return all_present(files); }
bool whisper_bundle_ready(std::span<const std::filesystem::path> files) { return all_present(files); }
bool omnilingual_bundle_ready(std::span<const std::filesystem::path> files) { return all_present(files); }
bool cohere_bundle_ready(std::span<const std::filesystem::path> files) { return all_present(files); }

bool cohere_folder_complete(const std::filesystem::path& folder) {
  // The seal is consulted only once all four files are found.
  return cohere_bundle_ready(cohere_files(folder)) && core::folder_sealed(folder);
}

bool bundle_installed(settings::AsrModel m) {
  const std::filesystem::path folder = model_folder(m);
  switch (m) {
    case settings::AsrModel::ParakeetEn:
    case settings::AsrModel::ParakeetMulti:
      return parakeet_bundle_ready(parakeet_files(folder));
    case settings::AsrModel::OmniLingual: {
      const std::array<std::filesystem::path, 2> files = {folder / "model.int8.onnx", folder / "tokens.txt"};
      return omnilingual_bundle_ready(files);
    }
    case settings::AsrModel::CohereTranscribe:
      return cohere_folder_complete(folder);
    case settings::AsrModel::WhisperTurbo:
      return whisper_bundle_ready(whisper_files(folder));
  }
  // Reached only by a value outside the enumerators, which counts as not installed.
  return false;
}

}  // namespace murmelo::asr
