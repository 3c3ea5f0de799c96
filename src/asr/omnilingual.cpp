// The OmniLingual CTC engine: one model file and its tokens, no language setting, no hotwords.
#include <fmt/format.h>

#include "asr/engines.h"

namespace murmelo::asr {
namespace {

constexpr EngineTexts kOmniTexts{"omnilingual", OmniLingualBackend::kName,
                                 "loading OmniLingual bundle from {}",
                                 "OfflineRecognizer::create returned None for OmniLingual"};

// Expects the model at index 0 and the tokens at index 1, the order the constructor builds.
core::Result<std::unique_ptr<RecognizerConfig>> omni_config(const std::array<std::filesystem::path, 2>& files,
                                                            int32_t num_threads) {
  MURMELO_TRY_ASSIGN(std::string model, model_path_text(files[0]));
  MURMELO_TRY_ASSIGN(std::string tokens, model_path_text(files[1]));
  auto config = std::make_unique<RecognizerConfig>(tokens, num_threads);
  // The sherpa-onnx struct holds bare character pointers, so the text is handed to the config
  // object; a pointer into the local string would dangle once this function returns.
  config->raw().model_config.omnilingual.model = config->keep(std::move(model));
  return config;
}

}  // namespace

// The loader captures its own copies of both paths, so it does not depend on the constructor's
// arguments. The base is initialised before files_, so those copies are taken before the paths are
// moved from.
OmniLingualBackend::OmniLingualBackend(std::filesystem::path model, std::filesystem::path tokens,
                                       int32_t num_threads, core::BlockingPool& pool)
    : SherpaEngine(
          kOmniTexts, model,
          [files = std::array<std::filesystem::path, 2>{model, tokens}, num_threads] {
            return omni_config(files, num_threads);
          },
          pool),
      files_{std::move(model), std::move(tokens)} {}

// Looks at the disk on each call, so the answer can change after construction.
bool OmniLingualBackend::is_ready() { return omnilingual_bundle_ready(files_); }

std::string OmniLingualBackend::transcribing_line(float secs, const TranscribeRequest&) const {
  return fmt::format("omnilingual: transcribing {:.2f}s", secs);
}

std::string OmniLingualBackend::empty_transcript_line(float secs) const {
  return fmt::format("omnilingual: empty transcript for {:.2f}s of audio", secs);
}

}  // namespace murmelo::asr
