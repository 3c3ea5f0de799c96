// The Whisper Turbo engine: transcribes in the configured language or the one the model detects.
#include <algorithm>

#include <fmt/format.h>

#include "asr/engines.h"

namespace murmelo::asr {
namespace {

constexpr EngineTexts kWhisperTexts{"whisper", WhisperTurboBackend::kName, "loading whisper bundle from {}",
                                    "OfflineRecognizer::create returned None"};

// The language codes of the multilingual Whisper models (large-v3 and turbo know all 100).
constexpr std::array<std::string_view, 100> kWhisperLanguages = {
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt",  "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
    "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro",  "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
    "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv",  "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
    "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw",  "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
    "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi",  "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
    "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue"};

Result<std::unique_ptr<RecognizerConfig>> whisper_config(const std::array<std::filesystem::path, 3>& files,
                                                         const std::optional<std::string>& language_hint,
                                                         int32_t num_threads) {
  MURMELO_TRY_ASSIGN(std::string encoder, model_path_text(files[0]));
  MURMELO_TRY_ASSIGN(std::string decoder, model_path_text(files[1]));
  MURMELO_TRY_ASSIGN(std::string tokens, model_path_text(files[2]));
  auto config = std::make_unique<RecognizerConfig>(tokens, num_threads);
  SherpaOnnxOfflineWhisperModelConfig& w = config->raw().model_config.whisper;
  w.encoder = config->keep(std::move(encoder));
  w.decoder = config->keep(std::move(decoder));
  // The hint was checked against the model's languages at load; without one the model detects it.
  if (language_hint) w.language = config->keep(*language_hint);
  w.task = config->keep("transcribe");
  w.tail_paddings = -1;
  w.enable_token_timestamps = 0;
  w.enable_segment_timestamps = 0;
  return config;
}

}  // namespace

bool whisper_language_known(std::string_view code) {
  return std::find(kWhisperLanguages.begin(), kWhisperLanguages.end(), code) != kWhisperLanguages.end();
}

WhisperTurboBackend::WhisperTurboBackend(const std::array<std::filesystem::path, 3>& files,
                                         std::optional<std::string> language_hint, int32_t num_threads)
    : SherpaEngine(
          kWhisperTexts, files[0],
          [files, language_hint, num_threads] { return whisper_config(files, language_hint, num_threads); }),
      files_(files),
      language_hint_(std::move(language_hint)) {}

bool WhisperTurboBackend::is_ready() { return whisper_bundle_ready(files_); }

std::string WhisperTurboBackend::transcribing_line(float secs, const TranscribeRequest&) const {
  return fmt::format("whisper: transcribing {:.2f}s, lang={}", secs, language_hint_.value_or("(auto)"));
}

std::string WhisperTurboBackend::empty_transcript_line(float secs) const {
  return fmt::format(
      "whisper: empty transcript for {:.2f}s — Turbo's distilled decoder frequently outputs empty for "
      "low-resource languages (Malayalam, Telugu, Kannada, Burmese). If this is a non-Latin language, switch "
      "to OmniLingual in Settings → Speech & AI.",
      secs);
}

}  // namespace murmelo::asr
