/*
 * Fills one shared model set step by step; MURMELO_TRY_ASSIGN leaves the function at a failed
 * step, so a caller gets either a complete set or an error.
 */
#include "tts/models.h"

#include "tts/onnx.h"

namespace murmelo::tts {

// Defined here, where onnx.h makes Session a complete type: the unique_ptr members need it to
// delete their sessions.
TtsModels::TtsModels() = default;
TtsModels::~TtsModels() = default;

core::Result<std::shared_ptr<TtsModels>> read_tts_models(const std::filesystem::path& model_folder) {
  auto models = std::make_shared<TtsModels>();
  MURMELO_TRY_ASSIGN(models->config, read_tts_config(model_folder / "tts.json"));
  MURMELO_TRY_ASSIGN(models->char_index, read_unicode_indexer(model_folder / "unicode_indexer.json"));
  MURMELO_TRY_ASSIGN(models->duration_predictor,
                     onnx::Session::load(model_folder, "duration_predictor.onnx"));
  MURMELO_TRY_ASSIGN(models->text_encoder, onnx::Session::load(model_folder, "text_encoder.onnx"));
  MURMELO_TRY_ASSIGN(models->vector_estimator, onnx::Session::load(model_folder, "vector_estimator.onnx"));
  MURMELO_TRY_ASSIGN(models->vocoder, onnx::Session::load(model_folder, "vocoder.onnx"));
  models->sample_rate = models->config.ae.sample_rate;
  return models;
}

}  // namespace murmelo::tts
