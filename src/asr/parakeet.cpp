// The Parakeet TDT engine (both Parakeet models): a NeMo token-and-duration transducer, the only engine
// that biases recognition with hotwords.
#include <algorithm>

#include <fmt/format.h>

#include "asr/engines.h"

namespace murmelo::asr {
namespace {

constexpr EngineTexts kParakeetTexts{"parakeet", ParakeetTdtBackend::kName, "loading parakeet bundle from {}",
                                     "OfflineRecognizer::create returned None"};

core::Result<std::unique_ptr<RecognizerConfig>> parakeet_config(
    const std::array<std::filesystem::path, 4>& files, int32_t num_threads) {
  // The indices follow parakeet_files: encoder, decoder, joiner, tokens. A reordered list would
  // still compile but load the wrong files.
  MURMELO_TRY_ASSIGN(std::string encoder, model_path_text(files[0]));
  MURMELO_TRY_ASSIGN(std::string decoder, model_path_text(files[1]));
  MURMELO_TRY_ASSIGN(std::string joiner, model_path_text(files[2]));
  MURMELO_TRY_ASSIGN(std::string tokens, model_path_text(files[3]));
  auto config = std::make_unique<RecognizerConfig>(tokens, num_threads);
  SherpaOnnxOfflineRecognizerConfig& c = config->raw();
  // These fields are plain character pointers in sherpa-onnx, so each text is kept by the config,
  // which outlives the locals here.
  c.model_config.transducer.encoder = config->keep(std::move(encoder));
  c.model_config.transducer.decoder = config->keep(std::move(decoder));
  c.model_config.transducer.joiner = config->keep(std::move(joiner));
  c.model_config.model_type = config->keep("nemo_transducer");
  return config;
}

// Lines of the hotword text: a final empty piece after a trailing line feed does not count.
size_t hotword_lines(const std::optional<std::string>& hotwords) {
  // Besides giving zero for absent or empty text, this protects the back() call below, which is
  // undefined on an empty string.
  if (!hotwords || hotwords->empty()) return 0;
  // Counts line feeds, then adds one for an unfinished last line: "a\nb" has one feed and gives 2,
  // "a\nb\n" has two and also gives 2. Blank lines in between count too, so "a\n\nb" gives 3.
  size_t lines = static_cast<size_t>(std::count(hotwords->begin(), hotwords->end(), '\n'));
  if (hotwords->back() != '\n') ++lines;
  return lines;
}

}  // namespace

// The loader captures the array by value although the parameter is a reference, so it can run
// after the caller's array is gone. files_ is a separate copy for the readiness check.
ParakeetTdtBackend::ParakeetTdtBackend(const std::array<std::filesystem::path, 4>& files, int32_t num_threads,
                                       core::BlockingPool& pool)
    : SherpaEngine(
          kParakeetTexts, files[0], [files, num_threads] { return parakeet_config(files, num_threads); },
          pool),
      files_(files) {}

bool ParakeetTdtBackend::is_ready() { return parakeet_bundle_ready(files_); }

std::string ParakeetTdtBackend::transcribing_line(float secs, const TranscribeRequest& request) const {
  // Only the number of hotword lines enters the message, not the words themselves.
  return fmt::format("parakeet: transcribing {:.2f}s, hotwords={}", secs, hotword_lines(request.hotwords));
}

std::string ParakeetTdtBackend::empty_transcript_line(float secs) const {
  return fmt::format("parakeet: empty transcript for {:.2f}s of audio (model failed to decode)", secs);
}

}  // namespace murmelo::asr
