// The Cohere Transcribe engine: decodes in the one configured language, with punctuation and inverse text
// normalisation.
#include <fmt/format.h>

#include "asr/engines.h"

namespace murmelo::asr {
namespace {

constexpr EngineTexts kCohereTexts{"cohere", CohereTranscribeBackend::kName, "loading cohere bundle from {}",
                                   "OfflineRecognizer::create returned None for Cohere"};

void cohere_fields(RecognizerConfig& config, std::string encoder, std::string decoder,
                   const std::optional<std::string>& language_hint) {
  SherpaOnnxOfflineCohereTranscribeModelConfig& m = config.raw().model_config.cohere_transcribe;
  keep_encoder_decoder(config, m, std::move(encoder), std::move(decoder), language_hint);
  m.use_punct = 1;
  m.use_itn = 1;
}

}  // namespace

CohereTranscribeBackend::CohereTranscribeBackend(const std::array<std::filesystem::path, 4>& files,
                                                 std::optional<std::string> language_hint,
                                                 int32_t num_threads, core::BlockingPool& pool)
    : EncoderDecoderEngine(kCohereTexts, files[0], files[1], files[2], std::move(language_hint), num_threads,
                           cohere_fields, pool),
      files_(files) {}

bool CohereTranscribeBackend::is_ready() { return cohere_bundle_ready(files_); }

std::string CohereTranscribeBackend::empty_transcript_line(float secs) const {
  return fmt::format("cohere: empty transcript for {:.2f}s of audio (decoder produced nothing)", secs);
}

// Without a language the library's decoder yields empty text for every recording; failing instead lets the
// recognition ladder turn to its fallback engine.
std::optional<core::Error> CohereTranscribeBackend::decode_refusal() const {
  if (language_hint()) return std::nullopt;
  return core::Error(kCohereNoLanguage);
}

}  // namespace murmelo::asr
