/*
 * Chooses and builds the speech recogniser for a model setting. load_backend() finds the model's
 * folder and checks its files before it constructs a real backend; if they are not complete it
 * returns a stub whose transcript is a notice, so the caller gets a working handle and not null.
 * The language list is reduced to a single hint for Cohere and Whisper, is merely logged for
 * OmniLingual and is ignored for Parakeet. Separate helpers choose the decode thread count and the
 * order of fallback models.
 */
#include "asr/backend.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "asr/engines.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/text_escape.h"
#include "core/unicode.h"
#include "core/utf8.h"

namespace murmelo::asr {

// The future is ready at once, and of the audio only its length is used: 8000 samples at 16000 Hz
// read as "0.50s @ 16000Hz".
AsrFuture<core::Result<std::string>> StubBackend::transcribe(TranscribeRequest request) {
  // Avoids a division by zero. With a rate of 0 the seconds equal the sample count, and the text
  // still shows 0Hz.
  const uint32_t divisor = request.sample_rate == 0 ? 1 : request.sample_rate;
  const float secs = static_cast<float>(request.samples.size()) / static_cast<float>(divisor);
  return AsrFuture<core::Result<std::string>>::ready(fmt::format(
      "[stub: {:.2f}s @ {}Hz — finishing setup, model is downloading]", secs, request.sample_rate));
}

namespace {

std::string hint_text(const std::optional<std::string>& hint) { return hint.value_or("(auto-detect)"); }

// ["en", "de"]: each entry quoted with escapes.
std::string language_list(const std::vector<std::string>& languages) {
  std::string out = "[";
  for (size_t i = 0; i < languages.size(); ++i) {
    if (i > 0) out += ", ";
    out += core::debug_quoted(languages[i]);
  }
  return out + "]";
}

bool is_ascii_auto(std::string_view text) { return core::utf8::ascii_equal_ignore_case(text, "auto"); }

// `word` is used for the log line alone. Nothing here swaps the stub out later, so load_backend()
// has to be called again once the files are complete.
AsrBackendHandle incomplete(std::string_view word, const std::filesystem::path& folder) {
  core::log::warn(kAsrLogTarget,
                  fmt::format("{} bundle incomplete at {}; using stub until download completes", word,
                              core::path_text(folder)));
  return std::make_shared<StubBackend>();
}

}  // namespace

AsrBackendHandle load_backend(settings::AsrModel model, const std::vector<std::string>& languages,
                              core::BlockingPool& pool) {
  const std::filesystem::path folder = model_folder(model);
  switch (model) {
    // Both Parakeet settings take the same path, and only `folder` can differ between them.
    case settings::AsrModel::ParakeetEn:
    case settings::AsrModel::ParakeetMulti: {
      const auto files = parakeet_files(folder);
      if (!parakeet_bundle_ready(files)) return incomplete("parakeet", folder);
      core::log::info(kAsrLogTarget,
                      fmt::format("ASR backend: Parakeet TDT loaded from {}", core::path_text(folder)));
      return std::make_shared<ParakeetTdtBackend>(files, decode_threads(), pool);
    }
    case settings::AsrModel::OmniLingual: {
      const std::array<std::filesystem::path, 2> files = {folder / "model.int8.onnx", folder / "tokens.txt"};
      if (!omnilingual_bundle_ready(files)) return incomplete("omnilingual", folder);
      core::log::info(kAsrLogTarget,
                      fmt::format("ASR backend: OmniLingual 300M CTC loaded from {} (langs: {})",
                                  core::path_text(folder), language_list(languages)));
      return std::make_shared<OmniLingualBackend>(files[0], files[1], decode_threads(), pool);
    }
    case settings::AsrModel::CohereTranscribe: {
      const auto files = cohere_files(folder);
      // Truncated weights from an interrupted extraction are not handed to the library.
      if (!cohere_folder_complete(folder)) return incomplete("cohere", folder);
      // A missing hint does not stop the load: the backend is still built and the log line carries
      // the notice.
      std::optional<std::string> hint = single_language_hint(languages);
      // The library cannot choose the language for this model: say so instead of "(auto-detect)".
      const std::string shown =
          hint ? *hint : "(none — set exactly one language; every decode fails until then)";
      core::log::info(kAsrLogTarget,
                      fmt::format("ASR backend: Cohere Transcribe loaded from {}; language hint = {}",
                                  core::path_text(folder), shown));
      return std::make_shared<CohereTranscribeBackend>(files, std::move(hint), decode_threads(), pool);
    }
    case settings::AsrModel::WhisperTurbo: {
      const auto files = whisper_files(folder);
      if (!whisper_bundle_ready(files)) return incomplete("whisper", folder);
      std::optional<std::string> hint = single_language_hint(languages);
      // The library ends the process when it decodes with a language the model lacks.
      if (hint && !whisper_language_known(*hint)) {
        core::log::warn(
            kAsrLogTarget,
            fmt::format("whisper: language hint {} is not a Whisper language; detecting the language instead",
                        core::debug_quoted(*hint)));
        hint.reset();
      }
      core::log::info(kAsrLogTarget,
                      fmt::format("ASR backend: Whisper Turbo loaded from {}; language hint = {}",
                                  core::path_text(folder), hint_text(hint)));
      return std::make_shared<WhisperTurboBackend>(files, std::move(hint), decode_threads(), pool);
    }
  }
  // Reached only by a value outside the enumerators above, such as a cast integer. It also ends in
  // the stub, logged under the word "parakeet".
  return incomplete("parakeet", folder);
}

int32_t decode_threads_for(unsigned logical_processors) {
  // Zero is what hardware_concurrency() returns when the count is unknown; 4 is assumed then,
  // giving 3 threads. Otherwise one processor is left free within the limits 1 to 8: 1 gives 1, 4
  // gives 3 and 16 gives 8.
  const int64_t n = logical_processors == 0 ? 4 : static_cast<int64_t>(logical_processors);
  return static_cast<int32_t>(std::clamp<int64_t>(n - 1, 1, 8));
}

int32_t decode_threads() { return decode_threads_for(std::thread::hardware_concurrency()); }

// Gives a hint only when exactly one entry remains after dropping blanks and "auto" in any case.
// [" EN ", "auto"] gives "en", while ["en", "de"] and an empty list give none. Repeats count
// separately, so ["en", "en"] gives none as well.
std::optional<std::string> single_language_hint(const std::vector<std::string>& languages) {
  std::optional<std::string> only;
  size_t kept = 0;
  for (const std::string& entry : languages) {
    std::string trimmed = core::unicode::trim(entry);
    if (trimmed.empty() || is_ascii_auto(trimmed)) continue;
    // The first kept entry is stored, and counting goes on so that a second one can cancel it.
    if (++kept == 1) only = std::move(trimmed);
  }
  if (kept != 1) return std::nullopt;
  return core::unicode::to_lower(*only);
}

// Lists the models to try in place of `primary`, in the fixed order of kOrder. Whether they are
// installed is not checked here, and a new model has to be added to the array by hand.
std::vector<settings::AsrModel> asr_fallback_candidates(settings::AsrModel primary) {
  constexpr std::array<settings::AsrModel, 5> kOrder = {
      settings::AsrModel::WhisperTurbo, settings::AsrModel::CohereTranscribe, settings::AsrModel::OmniLingual,
      settings::AsrModel::ParakeetMulti, settings::AsrModel::ParakeetEn};
  const auto is_parakeet = [](settings::AsrModel m) {
    return m == settings::AsrModel::ParakeetEn || m == settings::AsrModel::ParakeetMulti;
  };
  std::vector<settings::AsrModel> out;
  for (settings::AsrModel m : kOrder) {
    // A Parakeet as primary rules out its sibling too: ParakeetEn leaves WhisperTurbo,
    // CohereTranscribe and OmniLingual. With WhisperTurbo as primary the other four remain, the
    // two Parakeets last.
    if (m == primary || (is_parakeet(primary) && is_parakeet(m))) continue;
    out.push_back(m);
  }
  return out;
}

}  // namespace murmelo::asr
