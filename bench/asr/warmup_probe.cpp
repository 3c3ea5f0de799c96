// One warm-up of a speech model in a process of its own, for bench/asr/big_model_warmup.py, which runs this
// program once per measurement and reads the process's peak memory itself.
//
//   asr_warmup_probe ours|bare|bare-tuned MODEL_DIR
//
// `ours` warms the model the way the application does after start: the engine of the selected model from the
// data home (a fresh one holding MODEL_DIR as the Parakeet bundle), in a pipeline, warmed by the start-up
// warm-up. `bare` is the yardstick: what a program written against sherpa-onnx's C API alone does with the
// same files and thread count (create the recogniser, decode one second of silence). `bare-tuned` is the
// same with the C library's allocator set first as our engines set it (core::keep_freed_memory_for_reuse),
// which shows what our layer costs beside what that setting saves. Prints one line,
// "load_and_first_decode_ms=N", and exits 0; anything else means the warm-up failed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/warmup.h"
#include "asr/backend.h"
#include "asr/engines.h"
#include "asr/model_files.h"
#include "audio/recorder.h"
#include "core/memory.h"
#include "pipeline/pipeline.h"
#include "platform/audio_host_fake.h"
#include "settings/data_dir.h"
#include "sherpa_onnx/c_api.h"

namespace murmelo {
namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

constexpr char kUsage[] = "usage: asr_warmup_probe ours|bare|bare-tuned MODEL_DIR\n";

// Each path notes when its first decode has ended in `warmed_at`; tearing down is not part of a warm-up.
bool warm_ours(const fs::path& model_dir, Steady::time_point& warmed_at) {
  // The engine is chosen the way the application chooses it: from the data home.
  const fs::path home = fs::temp_directory_path() / ("murmelo-warmup-probe-" + std::to_string(getpid()));
  fs::remove_all(home);
  setenv("MURMELO_HOME", home.c_str(), 1);
  if (!settings::ensure_data_dirs()) return false;
  const fs::path folder = asr::model_folder(settings::AsrModel::ParakeetEn);
  fs::create_directories(folder.parent_path());
  fs::create_directory_symlink(fs::absolute(model_dir), folder);

  asr::AsrBackendHandle engine = asr::load_backend(settings::AsrModel::ParakeetEn, {});
  bool warmed = false;
  {
    auto recorder = std::make_shared<audio::AudioRecorder>(std::make_shared<platform::FakeAudioHost>(),
                                                           core::Clock::real());
    auto pipeline = std::make_shared<pipeline::Pipeline>(
        std::move(recorder), [] { return settings::AppSettings::defaults(); }, engine);
    app::startup_warmup(pipeline, [](const std::shared_ptr<pipeline::Pipeline>&) {});
    warmed_at = Steady::now();
    // The warm-up logs its failures only: the recogniser it made says that it worked.
    warmed = asr::detail::recognizers_created() == 1;
  }
  fs::remove_all(home);
  return warmed;
}

bool warm_bare(const fs::path& model_dir, Steady::time_point& warmed_at) {
  const std::string encoder = (model_dir / "encoder.int8.onnx").string();
  const std::string decoder = (model_dir / "decoder.int8.onnx").string();
  const std::string joiner = (model_dir / "joiner.int8.onnx").string();
  const std::string tokens = (model_dir / "tokens.txt").string();
  SherpaOnnxOfflineRecognizerConfig config{};
  config.feat_config.sample_rate = 16000;
  config.feat_config.feature_dim = 80;
  config.model_config.transducer.encoder = encoder.c_str();
  config.model_config.transducer.decoder = decoder.c_str();
  config.model_config.transducer.joiner = joiner.c_str();
  config.model_config.tokens = tokens.c_str();
  config.model_config.num_threads = asr::decode_threads();
  config.model_config.provider = "cpu";
  config.model_config.model_type = "nemo_transducer";
  const SherpaOnnxOfflineRecognizer* recognizer = SherpaOnnxCreateOfflineRecognizer(&config);
  if (recognizer == nullptr) return false;
  const SherpaOnnxOfflineStream* stream = SherpaOnnxCreateOfflineStream(recognizer);
  const std::vector<float> silence(16000, 0.0f);
  SherpaOnnxAcceptWaveformOffline(stream, 16000, silence.data(), static_cast<int32_t>(silence.size()));
  SherpaOnnxDecodeOfflineStream(recognizer, stream);
  const SherpaOnnxOfflineRecognizerResult* result = SherpaOnnxGetOfflineStreamResult(stream);
  warmed_at = Steady::now();
  const bool decoded = result != nullptr;
  if (result != nullptr) SherpaOnnxDestroyOfflineRecognizerResult(result);
  SherpaOnnxDestroyOfflineStream(stream);
  SherpaOnnxDestroyOfflineRecognizer(recognizer);
  return decoded;
}

int run_probe(int argc, char** argv) {
  if (argc != 3) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string_view path = argv[1];
  const fs::path model_dir = argv[2];
  if (path != "ours" && path != "bare" && path != "bare-tuned") {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (path == "bare-tuned") core::keep_freed_memory_for_reuse();
  const Steady::time_point start = Steady::now();
  Steady::time_point warmed_at = start;
  const bool warmed = path == "ours" ? warm_ours(model_dir, warmed_at) : warm_bare(model_dir, warmed_at);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(warmed_at - start);
  if (!warmed) {
    std::fprintf(stderr, "asr_warmup_probe: the %s warm-up failed\n", argv[1]);
    return 1;
  }
  std::printf("load_and_first_decode_ms=%lld\n", static_cast<long long>(elapsed.count()));
  return 0;
}

}  // namespace
}  // namespace murmelo

int main(int argc, char** argv) { return murmelo::run_probe(argc, argv); }
