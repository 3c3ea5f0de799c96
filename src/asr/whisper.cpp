// The Whisper Turbo engine: transcribes in the configured language or the one the model detects.
#include <algorithm>

#include <fmt/format.h>

#include "asr/engines.h"

namespace murmelo::asr {
namespace {

// The third text is a format string, filled with the model folder when the recognizer cannot be
// created; the fourth is the error itself.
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

// Handed to the base engine as its `ModelFields`, so it runs when a recognizer is created, not
// when the engine is constructed.
void whisper_fields(RecognizerConfig& config, std::string encoder, std::string decoder,
                    const std::optional<std::string>& language_hint) {
  SherpaOnnxOfflineWhisperModelConfig& w = config.raw().model_config.whisper;
  // The hint was checked against the model's languages at load; without one the model detects it.
  keep_encoder_decoder(config, w, std::move(encoder), std::move(decoder), language_hint);
  // Keeps the text in the spoken language; Whisper's other task translates into English.
  w.task = config.keep("transcribe");
  w.tail_paddings = -1;
  // The decode reads only the text of a result, so no timestamps are requested.
  w.enable_token_timestamps = 0;
  w.enable_segment_timestamps = 0;
}

}  // namespace

// Matches the whole code exactly and by case: "en" is known, while "EN", "en-US" and an empty code
// are not.
bool whisper_language_known(std::string_view code) {
  return std::find(kWhisperLanguages.begin(), kWhisperLanguages.end(), code) != kWhisperLanguages.end();
}

// The order of `files` matters: encoder, decoder, tokens. The encoder also supplies the folder
// named in a load error. The copy in `files_` is for `is_ready`.
WhisperTurboBackend::WhisperTurboBackend(const std::array<std::filesystem::path, 3>& files,
                                         std::optional<std::string> language_hint, int32_t num_threads,
                                         core::BlockingPool& pool)
    : EncoderDecoderEngine(kWhisperTexts, files[0], files[1], files[2], std::move(language_hint), num_threads,
                           whisper_fields, pool),
      files_(files) {}

// Asks about the bundle's files anew at each call and says nothing about whether the recognizer
// has been created.
bool WhisperTurboBackend::is_ready() { return whisper_bundle_ready(files_); }

// Built before each decode but logged only when a decode that is not a warm-up gives no text for
// more than 0.5 s of audio.
std::string WhisperTurboBackend::empty_transcript_line(float secs) const {
  return fmt::format(
      "whisper: empty transcript for {:.2f}s — Turbo's distilled decoder frequently outputs empty for "
      "low-resource languages (Malayalam, Telugu, Kannada, Burmese). If this is a non-Latin language, switch "
      "to OmniLingual in Settings → Speech & AI.",
      secs);
}

}  // namespace murmelo::asr
