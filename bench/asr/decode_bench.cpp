// One decode through our engine beside the same decode made directly on sherpa-onnx's C API, on the same
// synthetic model and audio in the same process: our layer's cost is the ratio of the two rows.
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "asr/backend.h"
#include "asr/engines.h"
#include "core/memory.h"
#include "sherpa_onnx/c_api.h"

namespace murmelo {
namespace {

const std::filesystem::path kModel = std::filesystem::path(MURMELO_ASR_TEST_MODELS_DIR) / "omni";

// 30 s at 16 kHz of tones the synthetic model turns into letters, as a dictation would give it words.
std::vector<float> thirty_seconds() {
  std::vector<float> samples(30 * 16000);
  for (size_t i = 0; i < samples.size(); ++i) {
    const size_t frame = i / 320;  // the model reads 20 ms frames; every second one is silent
    const double hz = frame % 2 == 0 ? 0.0 : 50.0 * static_cast<double>(3 + frame % 26);
    samples[i] =
        static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / 16000));
  }
  return samples;
}

void BM_DecodeThroughEngine(benchmark::State& state) {
  core::keep_freed_memory_for_reuse();  // what every engine does when it is made; here before either row runs
  asr::OmniLingualBackend engine(kModel / "model.int8.onnx", kModel / "tokens.txt", asr::decode_threads(),
                                 core::runtime::blocking());
  const std::vector<float> samples = thirty_seconds();
  if (!engine.warm_up().take()) {
    state.SkipWithError("the engine did not load the synthetic model");
    return;
  }
  size_t chars = 0;
  for (auto _ : state) {
    core::Result<std::string> text =
        engine.transcribe(asr::TranscribeRequest{samples, std::nullopt, 16000, false}).take();
    if (!text) {
      state.SkipWithError(text.error().to_string().c_str());
      return;
    }
    chars = text->size();
  }
  state.counters["chars"] = static_cast<double>(chars);
}

struct RecognizerDeleter {
  void operator()(const SherpaOnnxOfflineRecognizer* r) const { SherpaOnnxDestroyOfflineRecognizer(r); }
};

void BM_DecodeThroughCApi(benchmark::State& state) {
  core::keep_freed_memory_for_reuse();
  const std::string model = (kModel / "model.int8.onnx").string();
  const std::string tokens = (kModel / "tokens.txt").string();
  SherpaOnnxOfflineRecognizerConfig config{};
  config.feat_config.sample_rate = 16000;
  config.feat_config.feature_dim = 80;
  config.model_config.tokens = tokens.c_str();
  config.model_config.num_threads = asr::decode_threads();
  config.model_config.provider = "cpu";
  config.model_config.omnilingual.model = model.c_str();
  config.max_active_paths = 4;
  config.hotwords_score = 1.5f;
  config.lm_config.scale = 1.0f;
  std::unique_ptr<const SherpaOnnxOfflineRecognizer, RecognizerDeleter> recognizer(
      SherpaOnnxCreateOfflineRecognizer(&config));
  if (!recognizer) {
    state.SkipWithError("sherpa-onnx did not load the synthetic model");
    return;
  }
  const std::vector<float> samples = thirty_seconds();
  size_t chars = 0;
  for (auto _ : state) {
    const SherpaOnnxOfflineStream* stream = SherpaOnnxCreateOfflineStream(recognizer.get());
    SherpaOnnxAcceptWaveformOffline(stream, 16000, samples.data(), static_cast<int32_t>(samples.size()));
    SherpaOnnxDecodeOfflineStream(recognizer.get(), stream);
    const SherpaOnnxOfflineRecognizerResult* result = SherpaOnnxGetOfflineStreamResult(stream);
    chars = result != nullptr && result->text != nullptr ? std::string(result->text).size() : 0;
    SherpaOnnxDestroyOfflineRecognizerResult(result);
    SherpaOnnxDestroyOfflineStream(stream);
  }
  state.counters["chars"] = static_cast<double>(chars);
}

BENCHMARK(BM_DecodeThroughEngine)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeThroughCApi)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace murmelo
