// The transcribe flow shared by the four engines on sherpa-onnx.
#include <atomic>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "asr/engines.h"
#include "asr/resample.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/unicode.h"
#include "core/utf8.h"

namespace murmelo::asr {
namespace {

// Utterances shorter than this (200 ms at 16 kHz) are not decoded.
constexpr size_t kMinDecodeSamples = 3200;
// An empty transcript is worth a warning only above this length. From 0.2 s up to and including
// 0.5 s it is logged as an ordinary result of 0 chars.
constexpr float kEmptyWarnSecs = 0.5f;

// Raised once for each recognizer really created, not for one taken from a slot. Relaxed order is
// enough because no other data is published through it.
std::atomic<uint64_t> g_recognizers_created{0};

struct RecognizerDeleter {
  void operator()(const SherpaOnnxOfflineRecognizer* r) const { SherpaOnnxDestroyOfflineRecognizer(r); }
};
struct StreamDeleter {
  void operator()(const SherpaOnnxOfflineStream* s) const { SherpaOnnxDestroyOfflineStream(s); }
};
struct ResultDeleter {
  void operator()(const SherpaOnnxOfflineRecognizerResult* r) const {
    SherpaOnnxDestroyOfflineRecognizerResult(r);
  }
};

// Everything a blocking decode needs, copied from the engine so the engine may go while it runs.
struct DecodeJob {
  // Not owned: the texts must stay valid until the job has finished.
  const EngineTexts* texts = nullptr;
  std::filesystem::path first_model_file;
  ConfigRecipe recipe;
  // Shared with the engine, so a recognizer created by one job is found by the next, and the slot
  // stays alive for a job that outlasts its engine.
  std::shared_ptr<RecognizerSlot> slot;
  std::optional<std::string> hotwords;  // only for an engine that takes them
  std::vector<float> samples;
};

// The folder a refused creation is reported with: the first model file's parent.
std::filesystem::path model_folder_of(const std::filesystem::path& file) {
  // A bare file name has no parent, so the name itself is reported instead of an empty path.
  return file.has_parent_path() ? file.parent_path() : file;
}

// Returns the slot's recognizer, creating it on first use. Jobs that arrive together wait on the
// mutex, so the first one creates and the others take its result. A failure leaves the slot empty,
// and the next job tries again.
core::Result<std::shared_ptr<const SherpaOnnxOfflineRecognizer>> fetch_or_create(const DecodeJob& job) {
  // Held only to fetch or create: the decode itself runs without it.
  std::lock_guard lock(job.slot->mutex);
  if (job.slot->recognizer) return job.slot->recognizer;
  // `config` owns the strings that the raw struct points to, so it has to stay alive until the
  // create call has returned.
  MURMELO_TRY_ASSIGN(std::unique_ptr<RecognizerConfig> config, job.recipe());
  const SherpaOnnxOfflineRecognizer* raw = SherpaOnnxCreateOfflineRecognizer(&config->raw());
  if (raw == nullptr) {
    // The format string comes from the engine's table and is checked only at run time. It gets a
    // single argument, the folder, so it may hold no more than one placeholder.
    return core::Error(std::string(job.texts->create_failed))
        .context(fmt::format(fmt::runtime(job.texts->loading),
                             core::path_text(model_folder_of(job.first_model_file))));
  }
  g_recognizers_created.fetch_add(1, std::memory_order_relaxed);
  job.slot->recognizer = std::shared_ptr<const SherpaOnnxOfflineRecognizer>(raw, RecognizerDeleter());
  return job.slot->recognizer;
}

// Does the whole decode on the calling thread, which for `transcribe` is one of the pool's. The
// recognizer is declared before the stream and the result, so it is released after them, and this
// reference keeps it alive even if the engine goes meanwhile.
core::Result<std::string> decode_blocking(const DecodeJob& job) {
  MURMELO_TRY_ASSIGN(std::shared_ptr<const SherpaOnnxOfflineRecognizer> recognizer, fetch_or_create(job));
  // The library takes the sample count as a 32-bit signed integer. The limit of 2,147,483,647
  // samples is about 37 hours at 16 kHz; a larger count would not survive the cast below.
  if (job.samples.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    return core::Error(
        fmt::format("{}: recording too long to decode ({} samples)", job.texts->word, job.samples.size()));
  }
  // Blank hotwords count as none. Trimming serves only this test: the stream gets the text as it
  // came.
  const bool with_hotwords = job.hotwords && !core::unicode::trim(*job.hotwords).empty();
  std::unique_ptr<const SherpaOnnxOfflineStream, StreamDeleter> stream(
      with_hotwords ? SherpaOnnxCreateOfflineStreamWithHotwords(recognizer.get(), job.hotwords->c_str())
                    : SherpaOnnxCreateOfflineStream(recognizer.get()));
  if (!stream) return core::Error(fmt::format("{}: could not open a decoding stream", job.texts->word));
  SherpaOnnxAcceptWaveformOffline(stream.get(), static_cast<int32_t>(kModelRateHz), job.samples.data(),
                                  static_cast<int32_t>(job.samples.size()));
  SherpaOnnxDecodeOfflineStream(recognizer.get(), stream.get());
  std::unique_ptr<const SherpaOnnxOfflineRecognizerResult, ResultDeleter> result(
      SherpaOnnxGetOfflineStreamResult(stream.get()));
  // A missing result counts as an empty transcript, not as an error, so the caller sees success
  // with no text.
  if (!result) {
    core::log::warn(kAsrLogTarget,
                    fmt::format("{}: get_result returned None — model produced no output", job.texts->word));
    return std::string();
  }
  // The view borrows the result's memory, so the returned string has to be built before `result`
  // is destroyed on leaving.
  const std::string_view text = result->text != nullptr ? std::string_view(result->text) : std::string_view();
  return core::unicode::trim(core::utf8::lossy(text));
}

}  // namespace

// Sets the fields that do not depend on the kind of model; the engine's recipe adds the model
// files afterwards through `raw()`. The C struct holds only pointers, so each text has to pass
// through `keep`.
RecognizerConfig::RecognizerConfig(const std::filesystem::path& tokens, int32_t num_threads) {
  config_.feat_config.sample_rate = static_cast<int32_t>(kModelRateHz);
  config_.feat_config.feature_dim = 80;
  config_.model_config.tokens = keep(tokens.native());
  config_.model_config.num_threads = num_threads;
  config_.model_config.provider = keep(std::string(execution_provider()));
  config_.model_config.debug = 0;
  config_.max_active_paths = 4;
  config_.hotwords_score = 1.5f;
  config_.lm_config.scale = 1.0f;
}

// The returned pointer is valid as long as this object. `texts_` must not move its elements when
// it grows: a short string keeps its characters inside the string object, so a move would leave
// earlier pointers dangling.
const char* RecognizerConfig::keep(std::string text) { return texts_.emplace_back(std::move(text)).c_str(); }

// Returns the path's own bytes unchanged, or an error that names the path, so a bad path is
// refused before the library is called.
core::Result<std::string> model_path_text(const std::filesystem::path& path) {
  if (!core::utf8::is_valid(path.native()))
    return core::Error(fmt::format("non-UTF-8 model path: {}", core::path_text(path)));
  return path.native();
}

// Loads nothing: the recipe is only stored, and runs when the first decode or warm-up finds the
// slot empty.
SherpaEngine::SherpaEngine(const EngineTexts& texts, std::filesystem::path first_model_file,
                           ConfigRecipe recipe, core::BlockingPool& pool)
    : texts_(texts), first_model_file_(std::move(first_model_file)), recipe_(std::move(recipe)), pool_(pool) {
  // Decodes run on the pool's threads; without this each one ends with the thread's heap trimmed and
  // the next one faults the same megabytes back in, which costs more than the decode of a short utterance.
  core::keep_freed_memory_for_reuse();
}

// The recipe runs long after this constructor has returned, so it captures copies of the paths and
// the hint. The base is initialised first, which means the hint is copied into the recipe before
// the last initialiser moves it away.
EncoderDecoderEngine::EncoderDecoderEngine(const EngineTexts& texts, const std::filesystem::path& encoder,
                                           const std::filesystem::path& decoder,
                                           const std::filesystem::path& tokens,
                                           std::optional<std::string> language_hint, int32_t num_threads,
                                           ModelFields model_fields, core::BlockingPool& pool)
    : SherpaEngine(
          texts, encoder,
          [=]() -> core::Result<std::unique_ptr<RecognizerConfig>> {
            MURMELO_TRY_ASSIGN(std::string encoder_text, model_path_text(encoder));
            MURMELO_TRY_ASSIGN(std::string decoder_text, model_path_text(decoder));
            MURMELO_TRY_ASSIGN(std::string tokens_text, model_path_text(tokens));
            auto config = std::make_unique<RecognizerConfig>(tokens_text, num_threads);
            // Runs after the common fields are set, so an engine can still override them here.
            model_fields(*config, std::move(encoder_text), std::move(decoder_text), language_hint);
            return config;
          },
          pool),
      language_hint_(std::move(language_hint)) {}

std::string EncoderDecoderEngine::transcribing_line(float secs, const TranscribeRequest&) const {
  return fmt::format("{}: transcribing {:.2f}s, lang={}", texts().word, secs,
                     language_hint_.value_or("(auto)"));
}

// Checks and converts on the caller's thread and leaves only the decode to the pool. Failed
// conversions, short utterances and refusals come back as finished futures without a job. The
// continuation uses captured values only, never the engine, which may be gone by then.
AsrFuture<core::Result<std::string>> SherpaEngine::transcribe(TranscribeRequest request) {
  using Future = AsrFuture<core::Result<std::string>>;
  std::vector<float> samples;
  if (request.sample_rate == kModelRateHz) {
    samples = std::move(request.samples);  // what the converter would copy unchanged
  } else {
    core::Result<std::vector<float>> converted = resample_to_16k(request.samples, request.sample_rate);
    if (!converted) return Future::ready(std::move(converted).error());
    samples = std::move(converted).value();
  }
  const float secs = static_cast<float>(samples.size()) / 16000.0f;
  const std::string_view word = texts_.word;

  // Tested after conversion, so the limit always counts 16 kHz samples: 3199 are skipped, 3200 are
  // decoded. The skip is a success with empty text and comes before `decode_refusal`, so a short
  // utterance gets no refusal.
  if (samples.size() < kMinDecodeSamples) {
    core::log::debug(kAsrLogTarget, fmt::format("{}: skipping <200ms utterance ({:.2f}s)", word, secs));
    return Future::ready(std::string());
  }
  if (std::optional<core::Error> refusal = decode_refusal()) return Future::ready(std::move(*refusal));
  if (request.warmup) {
    core::log::debug(kAsrLogTarget, fmt::format("{}: warmup decode {:.2f}s of silence", word, secs));
  } else {
    // Audio that came in at the model's rate has already been moved out of the request, so an
    // override must take the length from `secs` and not from `request.samples`.
    core::log::info(kAsrLogTarget, transcribing_line(secs, request));
  }

  DecodeJob job{&texts_, first_model_file_, recipe_, slot_, std::nullopt, std::move(samples)};
  // For an engine that takes no hotwords they are dropped here without an error.
  if (takes_hotwords()) job.hotwords = std::move(request.hotwords);
  core::TaskHandle<core::Result<std::string>> handle =
      pool_.spawn([job = std::move(job)] { return decode_blocking(job); });

  const bool warmup = request.warmup;
  // Built now, although most decodes may not need it, because the continuation must not call back
  // into the engine.
  std::string empty_line = empty_transcript_line(secs);
  return Future::pending(
      std::move(handle),
      [word, warmup, secs, empty_line = std::move(empty_line)](
          core::JoinResult<core::Result<std::string>> joined) -> core::Result<std::string> {
        // Two failures are told apart: the job itself did not complete, reported with the context
        // "<word> join", or it completed with a decoding error, passed on unchanged below.
        if (!joined) return joined.error().to_error().context(fmt::format("{} join", word));
        core::Result<std::string> decoded = std::move(joined).value();
        if (!decoded) return decoded;
        // Tested before the empty case, since a warm-up decodes silence and an empty text is no
        // reason to warn.
        if (warmup) {
          core::log::debug(kAsrLogTarget, fmt::format("{}: warmup decode complete", word));
        } else if (decoded->empty() && secs > kEmptyWarnSecs) {
          core::log::warn(kAsrLogTarget, empty_line);
        } else {
          core::log::info(kAsrLogTarget, fmt::format("{}: transcribed {} chars", word, decoded->size()));
        }
        return decoded;
      });
}

// Sends one second of silence through the normal path. Its 16000 samples are above the 3200
// minimum; a shorter buffer would be skipped and the recognizer never created. The text is dropped
// and only an error is passed on.
AsrFuture<core::Status> SherpaEngine::warm_up() {
  TranscribeRequest request{std::vector<float>(16000, 0.0f), std::nullopt, 16000, true};
  return transcribe(std::move(request)).then([](core::Result<std::string> text) -> core::Status {
    if (!text) return std::move(text).error();
    return core::Status();
  });
}

namespace detail {
uint64_t recognizers_created() { return g_recognizers_created.load(std::memory_order_relaxed); }
}  // namespace detail

}  // namespace murmelo::asr
