// The Cohere Transcribe engine: decodes in the one configured language, with punctuation and inverse text
// normalisation.
#include <fmt/format.h>

#include "asr/engines.h"

namespace murmelo::asr {
namespace {

constexpr EngineTexts kCohereTexts{"cohere", CohereTranscribeBackend::kName, "loading cohere bundle from {}",
                                   "OfflineRecognizer::create returned None for Cohere"};

Result<std::unique_ptr<RecognizerConfig>> cohere_config(const std::array<std::filesystem::path, 4>& files,
                                                        const std::optional<std::string>& language_hint,
                                                        int32_t num_threads) {
  MURMELO_TRY_ASSIGN(std::string encoder, model_path_text(files[0]));
  MURMELO_TRY_ASSIGN(std::string decoder, model_path_text(files[1]));
  MURMELO_TRY_ASSIGN(std::string tokens, model_path_text(files[2]));
  auto config = std::make_unique<RecognizerConfig>(tokens, num_threads);
  SherpaOnnxOfflineCohereTranscribeModelConfig& m = config->raw().model_config.cohere_transcribe;
  m.encoder = config->keep(std::move(encoder));
  m.decoder = config->keep(std::move(decoder));
  if (language_hint) m.language = config->keep(*language_hint);
  m.use_punct = 1;
  m.use_itn = 1;
  return config;
}

}  // namespace

CohereTranscribeBackend::CohereTranscribeBackend(const std::array<std::filesystem::path, 4>& files,
                                                 std::optional<std::string> language_hint,
                                                 int32_t num_threads)
    : SherpaEngine(
          kCohereTexts, files[0],
          [files, language_hint, num_threads] { return cohere_config(files, language_hint, num_threads); }),
      files_(files),
      language_hint_(std::move(language_hint)) {}

bool CohereTranscribeBackend::is_ready() { return cohere_bundle_ready(files_); }

std::string CohereTranscribeBackend::transcribing_line(float secs, const TranscribeRequest&) const {
  return fmt::format("cohere: transcribing {:.2f}s, lang={}", secs, language_hint_.value_or("(auto)"));
}

std::string CohereTranscribeBackend::empty_transcript_line(float secs) const {
  return fmt::format("cohere: empty transcript for {:.2f}s of audio (decoder produced nothing)", secs);
}

// Without a language the library's decoder yields empty text for every recording; failing instead lets the
// recognition ladder turn to its fallback engine.
std::optional<Error> CohereTranscribeBackend::decode_refusal() const {
  if (language_hint_) return std::nullopt;
  return Error(kCohereNoLanguage);
}

}  // namespace murmelo::asr
