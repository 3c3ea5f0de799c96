// The loaded model set of the voice bundle: four inference sessions, the model configuration and the
// character index, shared by every utterance of an engine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "core/error.h"
#include "tts/bundle_files.h"

namespace murmelo::tts {

namespace onnx {
class Session;
}

struct TtsModels {
  TtsModels();
  ~TtsModels();
  TtsModels(const TtsModels&) = delete;
  TtsModels& operator=(const TtsModels&) = delete;

  // Serialises inference: a synthesis run holds it for its whole utterance.
  std::mutex inference;

  std::unique_ptr<onnx::Session> duration_predictor;
  std::unique_ptr<onnx::Session> text_encoder;
  std::unique_ptr<onnx::Session> vector_estimator;
  std::unique_ptr<onnx::Session> vocoder;
  TtsConfig config;
  int32_t sample_rate = 0;          // the rate of the vocoder's waveform, copied from the configuration
  std::vector<int64_t> char_index;  // entry i: the token id of code point i
};

// Reads the configuration and the character index of the bundle's model folder and creates its four
// sessions, in that order; the first failure is returned and everything made so far is released.
core::Result<std::shared_ptr<TtsModels>> read_tts_models(const std::filesystem::path& model_folder);

}  // namespace murmelo::tts
