// The four speech engines on sherpa-onnx's offline recogniser and the transcribe flow they share. Only
// load_backend builds them; the declarations are here for the module's own files and its tests.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "asr/backend.h"
#include "sherpa_onnx/c_api.h"

namespace murmelo::asr {

// A recogniser configuration together with the texts its pointers refer to. Starts with the fields every
// engine shares; the provider is read from the environment when the object is made.
class RecognizerConfig {
 public:
  RecognizerConfig(const std::filesystem::path& tokens, int32_t num_threads);
  RecognizerConfig(const RecognizerConfig&) = delete;
  RecognizerConfig& operator=(const RecognizerConfig&) = delete;

  SherpaOnnxOfflineRecognizerConfig& raw() { return config_; }
  const SherpaOnnxOfflineRecognizerConfig& raw() const { return config_; }
  // Keeps `text` alive as long as the configuration and returns it for a pointer field.
  const char* keep(std::string text);

 private:
  SherpaOnnxOfflineRecognizerConfig config_{};
  std::deque<std::string> texts_;
};

// Builds an engine's configuration inside a decode. Fails with "non-UTF-8 model path: …" on the first model
// path that is not UTF-8, before anything is created.
using ConfigRecipe = std::function<core::Result<std::unique_ptr<RecognizerConfig>>()>;

// The model path as configuration text, or the error above.
core::Result<std::string> model_path_text(const std::filesystem::path& path);

// One engine's recogniser, created by the first decode that needs it and kept for the engine's life.
struct RecognizerSlot {
  std::mutex mutex;
  std::shared_ptr<const SherpaOnnxOfflineRecognizer> recognizer;
};

// What differs between the engines in the shared flow.
struct EngineTexts {
  std::string_view word;           // starts every log text: "parakeet"
  std::string_view name;           // AsrBackend::name
  std::string_view loading;        // outer error of a refused creation; {} is the model folder
  std::string_view create_failed;  // inner error of a refused creation
};

// The common transcribe flow: resample, skip under 200 ms, decode on the engine's pool, log the outcome.
class SherpaEngine : public AsrBackend {
 public:
  AsrFuture<core::Result<std::string>> transcribe(TranscribeRequest request) final;
  AsrFuture<core::Status> warm_up() final;
  std::string_view name() const final { return texts_.name; }

  // The configuration a decode would create the recogniser from now.
  core::Result<std::unique_ptr<RecognizerConfig>> recognizer_config() const { return recipe_(); }

 protected:
  // Decodes run on `pool`, which must outlive the engine.
  SherpaEngine(const EngineTexts& texts, std::filesystem::path first_model_file, ConfigRecipe recipe,
               core::BlockingPool& pool);

  const EngineTexts& texts() const { return texts_; }

  // The INFO line at the start of a decode that is not the warm-up.
  virtual std::string transcribing_line(float secs, const TranscribeRequest& request) const = 0;
  // The WARN line for an empty text from more than half a second.
  virtual std::string empty_transcript_line(float secs) const = 0;
  // Only a transducer may be handed hotwords: the library ends the process for any other model.
  virtual bool takes_hotwords() const { return false; }
  // An error every decode fails with instead of running, when the engine cannot work as configured.
  virtual std::optional<core::Error> decode_refusal() const { return std::nullopt; }

 private:
  const EngineTexts& texts_;
  const std::filesystem::path first_model_file_;
  const ConfigRecipe recipe_;
  core::BlockingPool& pool_;
  const std::shared_ptr<RecognizerSlot> slot_ = std::make_shared<RecognizerSlot>();
};

class ParakeetTdtBackend final : public SherpaEngine {
 public:
  static constexpr std::string_view kName = "parakeet-tdt";
  ParakeetTdtBackend(const std::array<std::filesystem::path, 4>& files, int32_t num_threads,
                     core::BlockingPool& pool);
  bool is_ready() override;

 private:
  std::string transcribing_line(float secs, const TranscribeRequest& request) const override;
  std::string empty_transcript_line(float secs) const override;
  bool takes_hotwords() const override { return true; }

  std::array<std::filesystem::path, 4> files_;  // encoder, decoder, joiner, tokens
};

// An engine whose model is an encoder and a decoder with a tokens file, decoding in the hinted language or,
// without a hint, as the model decides.
class EncoderDecoderEngine : public SherpaEngine {
 protected:
  // Sets the model's own fields of `config`: the encoder's and decoder's paths as configuration text, and
  // what the engine makes of the hint.
  using ModelFields = void (*)(RecognizerConfig& config, std::string encoder, std::string decoder,
                               const std::optional<std::string>& language_hint);

  EncoderDecoderEngine(const EngineTexts& texts, const std::filesystem::path& encoder,
                       const std::filesystem::path& decoder, const std::filesystem::path& tokens,
                       std::optional<std::string> language_hint, int32_t num_threads,
                       ModelFields model_fields, core::BlockingPool& pool);

  // "whisper: transcribing 1.50s, lang=de", "(auto)" without a hint.
  std::string transcribing_line(float secs, const TranscribeRequest& request) const override;

  const std::optional<std::string>& language_hint() const { return language_hint_; }

 private:
  std::optional<std::string> language_hint_;
};

// Points a model's encoder, decoder and (with a hint) language fields at texts kept by `config`.
template <class Model>
void keep_encoder_decoder(RecognizerConfig& config, Model& model, std::string encoder, std::string decoder,
                          const std::optional<std::string>& language_hint) {
  model.encoder = config.keep(std::move(encoder));
  model.decoder = config.keep(std::move(decoder));
  if (language_hint) model.language = config.keep(*language_hint);
}

class WhisperTurboBackend final : public EncoderDecoderEngine {
 public:
  static constexpr std::string_view kName = "whisper-turbo";
  // `language_hint` must be one of the Whisper language codes (see whisper_language_known) or none.
  WhisperTurboBackend(const std::array<std::filesystem::path, 3>& files,
                      std::optional<std::string> language_hint, int32_t num_threads,
                      core::BlockingPool& pool);
  bool is_ready() override;

 private:
  std::string empty_transcript_line(float secs) const override;

  std::array<std::filesystem::path, 3> files_;  // encoder, decoder, tokens
};

// True for the language codes the Whisper models know. The library ends the process at decode time when a
// recogniser was configured with any other.
bool whisper_language_known(std::string_view code);

class OmniLingualBackend final : public SherpaEngine {
 public:
  static constexpr std::string_view kName = "omnilingual-300m-ctc";
  OmniLingualBackend(std::filesystem::path model, std::filesystem::path tokens, int32_t num_threads,
                     core::BlockingPool& pool);
  bool is_ready() override;

 private:
  std::string transcribing_line(float secs, const TranscribeRequest& request) const override;
  std::string empty_transcript_line(float secs) const override;

  std::array<std::filesystem::path, 2> files_;  // model, tokens
};

class CohereTranscribeBackend final : public EncoderDecoderEngine {
 public:
  static constexpr std::string_view kName = "cohere-transcribe";
  CohereTranscribeBackend(const std::array<std::filesystem::path, 4>& files,
                          std::optional<std::string> language_hint, int32_t num_threads,
                          core::BlockingPool& pool);
  bool is_ready() override;

 private:
  std::string empty_transcript_line(float secs) const override;
  std::optional<core::Error> decode_refusal() const override;

  std::array<std::filesystem::path, 4> files_;  // encoder, decoder, tokens, encoder data
};

// The error every decode of a Cohere engine without a language hint fails with.
inline constexpr char kCohereNoLanguage[] =
    "cohere: no language configured — Cohere Transcribe cannot detect the language by itself; set exactly "
    "one language to use this model";

namespace detail {
// Recognisers created so far in this process, for tests that check a recogniser is made once.
uint64_t recognizers_created();
}  // namespace detail

}  // namespace murmelo::asr
