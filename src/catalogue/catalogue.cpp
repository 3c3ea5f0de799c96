/*
 * Compile-time tables give the name, URL and size of every downloadable speech file, plus a digest
 * for some, and small lookups serve them. A model choice leads through catalogue_files to a view
 * of its table, and bundle_total adds up those same rows. One model ships as a single archive, so
 * its file list is empty and its details come from cohere_archive_spec. Text-to-speech files use
 * their own row type, which to_model_file_spec converts to the common one. The tables never change
 * at run time, and only tts_bundle_present looks at the disk.
 */
#include "catalogue/catalogue.h"

#include <array>

// Host names are build settings (one value each); the paths below them are fixed.
#ifndef MURMELO_MODEL_HOST
#error "MURMELO_MODEL_HOST must name the model hosting service"
#endif
#ifndef MURMELO_RELEASE_HOST
#error "MURMELO_RELEASE_HOST must name the code hosting service"
#endif

namespace murmelo::catalogue {
namespace {

// Built by joining adjacent string literals, so the host macro and both arguments must be
// literals; a variable would not compile. The host carries no scheme and no slash, as both are
// added here.
#define MURMELO_MODEL_URL(repo, file) "https://" MURMELO_MODEL_HOST "/ktarvon/" repo "/resolve/main/" file
#define MURMELO_TTS_URL(path) "https://" MURMELO_MODEL_HOST "/Supertone/supertonic-3/resolve/main/" path

#define MURMELO_PARAKEET_V2(file) MURMELO_MODEL_URL("sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8", file)
// The URLs follow the main branch while the digests are fixed here, so a file replaced upstream
// needs its size and digest changed together. Sizes are whole MiB or KiB: 683671552 is 652 MiB,
// 10240 is 10 KiB.
constexpr std::array<ModelFileSpec, 4> kParakeetEn = {{
    {"encoder.int8.onnx", MURMELO_PARAKEET_V2("encoder.int8.onnx"), 683671552,
     "a32b12d17bbbc309d0686fbbcc2987b5e9b8333a7da83fa6b089f0a2acd651ab"},
    {"decoder.int8.onnx", MURMELO_PARAKEET_V2("decoder.int8.onnx"), 8388608,
     "b6bb64963457237b900e496ee9994b59294526439fbcc1fecf705b31a15c6b4e"},
    {"joiner.int8.onnx", MURMELO_PARAKEET_V2("joiner.int8.onnx"), 2097152,
     "7946164367946e7f9f29a122407c3252b680dbae9a51343eb2488d057c3c43d2"},
    {"tokens.txt", MURMELO_PARAKEET_V2("tokens.txt"), 10240,
     "ec182b70dd42113aff6c5372c75cac58c952443eb22322f57bbd7f53977d497d"},
}};

#define MURMELO_PARAKEET_V3(file) MURMELO_MODEL_URL("sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8", file)
constexpr std::array<ModelFileSpec, 4> kParakeetMulti = {{
    {"encoder.int8.onnx", MURMELO_PARAKEET_V3("encoder.int8.onnx"), 683671552,
     "acfc2b4456377e15d04f0243af540b7fe7c992f8d898d751cf134c3a55fd2247"},
    {"decoder.int8.onnx", MURMELO_PARAKEET_V3("decoder.int8.onnx"), 12582912,
     "179e50c43d1a9de79c8a24149a2f9bac6eb5981823f2a2ed88d655b24248db4e"},
    {"joiner.int8.onnx", MURMELO_PARAKEET_V3("joiner.int8.onnx"), 7340032,
     "3164c13fc2821009440d20fcb5fdc78bff28b4db2f8d0f0b329101719c0948b3"},
    {"tokens.txt", MURMELO_PARAKEET_V3("tokens.txt"), 102400,
     "d58544679ea4bc6ac563d1f545eb7d474bd6cfa467f0a6e2c1dc1c7d37e3c35d"},
}};

#define MURMELO_OMNI(file) \
  MURMELO_MODEL_URL("sherpa-onnx-omnilingual-asr-1600-languages-300M-ctc-int8-2025-11-12", file)
constexpr std::array<ModelFileSpec, 2> kOmniLingual = {{
    {"model.int8.onnx", MURMELO_OMNI("model.int8.onnx"), 365953024,
     "e7c4e54ee4c4c47829cc6667d5d00ed8ea7bef1dcfeef0fce766f77752a2726c"},
    {"tokens.txt", MURMELO_OMNI("tokens.txt"), 102400,
     "a7a044c52cb29cbe8b0dc1953e92cefd4ca16b0ed968177b6beab21f9a7d0b31"},
}};

#define MURMELO_WHISPER(file) MURMELO_MODEL_URL("sherpa-onnx-whisper-turbo", file)
constexpr std::array<ModelFileSpec, 3> kWhisperTurbo = {{
    {"turbo-encoder.int8.onnx", MURMELO_WHISPER("turbo-encoder.int8.onnx"), 675282944,
     "b02dcdf54f348741e93fe732b67d933c8dcb6735655f710640143081db38878b"},
    {"turbo-decoder.int8.onnx", MURMELO_WHISPER("turbo-decoder.int8.onnx"), 360710144,
     "20accd02388482eb3a46bd615631adfdc85e1eb2c7db9ea3f02a40ffe6b81547"},
    {"turbo-tokens.txt", MURMELO_WHISPER("turbo-tokens.txt"), 819200,
     "b34b360dbb493e781e479794586d661700670d65564001f23024971d1f2fa126"},
}};

// The path serves twice, as the stored name and as the end of the URL, so the local folder layout
// mirrors the remote one.
#define MURMELO_TTS_ROW(path, size) \
  { path, MURMELO_TTS_URL(path), size, false }
#define MURMELO_TTS_LISTED_ROW(path, size) \
  { path, MURMELO_TTS_URL(path), size, true }
// The count must match the rows: one row too many fails to compile, but one too few leaves a blank
// entry at the end.
constexpr std::array<TtsFileSpec, 16> kTtsFiles = {{
    MURMELO_TTS_LISTED_ROW("onnx/duration_predictor.onnx", 3700147),
    MURMELO_TTS_LISTED_ROW("onnx/text_encoder.onnx", 36416150),
    MURMELO_TTS_LISTED_ROW("onnx/vector_estimator.onnx", 256534781),
    MURMELO_TTS_LISTED_ROW("onnx/vocoder.onnx", 101424195),
    MURMELO_TTS_ROW("onnx/tts.json", 8253),
    MURMELO_TTS_ROW("onnx/unicode_indexer.json", 277676),
    MURMELO_TTS_ROW("voice_styles/M1.json", 291748),
    MURMELO_TTS_ROW("voice_styles/M2.json", 292055),
    MURMELO_TTS_ROW("voice_styles/M3.json", 290198),
    MURMELO_TTS_ROW("voice_styles/M4.json", 291522),
    MURMELO_TTS_ROW("voice_styles/M5.json", 291469),
    MURMELO_TTS_ROW("voice_styles/F1.json", 292046),
    MURMELO_TTS_ROW("voice_styles/F2.json", 292423),
    MURMELO_TTS_ROW("voice_styles/F3.json", 290794),
    MURMELO_TTS_ROW("voice_styles/F4.json", 291808),
    MURMELO_TTS_ROW("voice_styles/F5.json", 291479),
}};

constexpr ModelFileSpec kCohereArchive = {
    "cohere-transcribe-14-lang-int8.tar.bz2",
    "https://" MURMELO_RELEASE_HOST
    "/k2-fsa/sherpa-onnx/releases/download/asr-models/"
    "sherpa-onnx-cohere-transcribe-14-lang-int8-2026-04-01.tar.bz2",
    1782579200,  // 1700 MiB, approximate
    std::nullopt,
    false,
    true,
};

template <class Row>
constexpr uint64_t sum_of_sizes(std::span<const Row> rows) {
  uint64_t total = 0;
  for (const Row& row : rows) total += row.size;
  return total;
}

}  // namespace

// The views point into static tables, so they stay valid for the whole run.
std::span<const ModelFileSpec> catalogue_files(settings::AsrModel m) {
  switch (m) {
    case settings::AsrModel::ParakeetEn:
      return kParakeetEn;
    case settings::AsrModel::ParakeetMulti:
      return kParakeetMulti;
    case settings::AsrModel::OmniLingual:
      return kOmniLingual;
    // Empty because this model is an archive, not because it is unknown; callers need
    // cohere_archive_spec for it.
    case settings::AsrModel::CohereTranscribe:
      return {};
    case settings::AsrModel::WhisperTurbo:
      return kWhisperTurbo;
  }
  return {};
}

std::span<const TtsFileSpec> tts_files() { return kTtsFiles; }

ModelFileSpec cohere_archive_spec() { return kCohereArchive; }

// The result carries no digest, only the flag saying whether one is listed.
ModelFileSpec to_model_file_spec(const TtsFileSpec& tts) {
  return ModelFileSpec{tts.path, tts.url, tts.size, std::nullopt, true, tts.digest_listed};
}

uint64_t bundle_total(settings::AsrModel m) {
  // Tested first, since summing this model's empty list would give 0 instead of 1782579200.
  if (m == settings::AsrModel::CohereTranscribe) return kCohereArchive.size;
  return sum_of_sizes(catalogue_files(m));
}

// The row type is spelled out because it can't be deduced from an array; bundle_total passes a
// span, where it can.
uint64_t tts_bundle_total() { return sum_of_sizes<TtsFileSpec>(kTtsFiles); }

namespace {

bool present(const std::filesystem::path& p) {
  // With an error code the check doesn't throw: a path that can't be examined counts as absent.
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

}  // namespace

// Tests existence only, not size or content, and stops at the first missing file. M1.json stands
// for all the voice styles, so true doesn't prove that the other nine are there.
bool tts_bundle_present(const std::filesystem::path& bundle) {
  for (std::string_view name : kTtsModelFiles) {
    if (!present(bundle / "onnx" / name)) return false;
  }
  return present(bundle / "voice_styles" / "M1.json");
}

}  // namespace murmelo::catalogue
