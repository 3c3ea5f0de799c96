// The four-stage voice model through the real ONNX Runtime, on the synthetic bundle generated at build time:
// the duration predictor gives 0.05 s per token, the vector estimator ignores the noise and the vocoder
// turns each latent frame into 20 ms of a 500 Hz tone, so sample counts follow from the text alone.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "log_capture.h"
#include "test_support.h"
#include "tts/bundle_files.h"
#include "tts/inference.h"
#include "tts/models.h"
#include "tts/onnx.h"
#include "tts/text_prep.h"

namespace murmelo::tts {
namespace {

namespace fs = std::filesystem;
using murmelo::testing::LogCapture;
using murmelo::testing::ScopedEnv;
using murmelo::testing::TempDir;

const fs::path kBundle = MURMELO_TTS_TEST_BUNDLE_DIR;
const fs::path kVariants = MURMELO_TTS_TEST_VARIANTS_DIR;
constexpr int32_t kRate = 24000;
constexpr uint64_t kFrameSamples = 480;  // base_chunk_size 240 × compress factor 2

std::shared_ptr<TtsModels> fixture_models() {
  static const std::shared_ptr<TtsModels> models = read_tts_models(kBundle / "onnx").value();
  return models;
}

VoiceStyle voice(const char* name) {
  return read_voice_style(kBundle / "voice_styles" / (std::string(name) + ".json")).value();
}

// What the fixture's stages compute for a chunk: its seconds, and the samples of the whole latent.
struct Expected {
  float seconds;
  uint64_t samples;
};
Expected expected_for(std::string_view text, float pace) {
  const std::string tagged = preprocess_text(text, "en");
  const float tokens = static_cast<float>(text_to_ids(tagged, {}).size());
  const float seconds = tokens * 0.05f / pace;
  const auto wav = static_cast<uint64_t>(seconds * static_cast<float>(kRate));
  return {seconds, (wav + kFrameSamples - 1) / kFrameSamples * kFrameSamples};
}

// A copy of the bundle's model folder, to break one file of.
fs::path copy_models(const TempDir& dir) {
  fs::copy(kBundle / "onnx", dir.path() / "onnx", fs::copy_options::recursive);
  return dir.path() / "onnx";
}

TEST(TtsInference, FixtureBundleLoadsWithTheStagesNames) {
  const auto models = fixture_models();
  EXPECT_EQ(models->sample_rate, kRate);
  EXPECT_EQ(models->config, (TtsConfig{{24000, 240}, {2, 4}}));
  EXPECT_EQ(models->char_index.size(), 256u);
  EXPECT_EQ(models->duration_predictor->input_names(),
            (std::vector<std::string>{"text_ids", "style_dp", "text_mask"}));
  EXPECT_EQ(models->vector_estimator->input_names(),
            (std::vector<std::string>{"noisy_latent", "text_emb", "style_ttl", "latent_mask", "text_mask",
                                      "current_step", "total_step"}));
  EXPECT_EQ(models->vocoder->output_names(), (std::vector<std::string>{"wav_tts"}));
}

TEST(TtsInference, ChunkSamplesFollowTheirDurations) {
  const auto models = fixture_models();
  const VoiceStyle style = voice("M1");
  const struct {
    std::string text;
    float pace;
  } cases[] = {{"Hello world", 1.0f},
               {"Hello world", 2.0f},
               {"Hello world", 0.5f},
               {"", 1.0f},
               {"Caf\u00E9 \U0001F600 na\u00EFve, \uC548\uB155", 1.0f}};
  for (const auto& c : cases) {
    std::lock_guard lock(models->inference);
    const ChunkAudio audio =
        synthesize_chunk(*models, c.text, "en", style, c.pace, core::CancelFlag()).value();
    const Expected want = expected_for(c.text, c.pace);
    EXPECT_FLOAT_EQ(audio.seconds, want.seconds) << c.text << " at " << c.pace;
    ASSERT_EQ(audio.samples.size(), want.samples) << c.text << " at " << c.pace;
    // After eight steps the latent is the mask (all ones), so every frame is the same tone.
    EXPECT_NEAR(audio.samples[12], 0.5f, 1e-6f);
    EXPECT_NEAR(audio.samples[kFrameSamples + 12], 0.5f, 1e-6f);
    EXPECT_NEAR(audio.samples[36], -0.5f, 1e-6f);
  }
}

TEST(TtsInference, StopBeforeTheDenoisingStepsGivesEmptyAudio) {
  const auto models = fixture_models();
  core::CancelFlag stop;
  stop.cancel();
  std::lock_guard lock(models->inference);
  const ChunkAudio audio = synthesize_chunk(*models, "Hello", "en", voice("F2"), 1.0f, stop).value();
  EXPECT_TRUE(audio.samples.empty());
  EXPECT_EQ(audio.seconds, 0.0f);
}

TEST(TtsInference, LoadErrorsNameTheFile) {
  TempDir dir;
  const fs::path folder = copy_models(dir);
  const std::string vocoder = (folder / "vocoder.onnx").string();

  fs::remove(folder / "vocoder.onnx");
  EXPECT_EQ(read_tts_models(folder).error().to_string(),
            "load " + vocoder + ": File at `" + vocoder + "` does not exist");

  testing::write_file(folder / "vocoder.onnx", "not a model");
  const std::string corrupt = read_tts_models(folder).error().to_string();
  EXPECT_EQ(corrupt.rfind("load " + vocoder + ": ", 0), 0u) << corrupt;
  EXPECT_GT(corrupt.size(), ("load " + vocoder + ": ").size());
  EXPECT_EQ(corrupt.find('\n'), std::string::npos) << corrupt;

  // Restoring the file makes the next load succeed.
  fs::copy_file(kBundle / "onnx" / "vocoder.onnx", folder / "vocoder.onnx",
                fs::copy_options::overwrite_existing);
  EXPECT_TRUE(read_tts_models(folder));

  // The configuration is read before any model file.
  testing::write_file(folder / "tts.json", "{\"ae\": {\"sample_rate\": 44100.0}}");
  EXPECT_EQ(read_tts_models(folder).error().chain().front(), "parse " + (folder / "tts.json").string());
}

TEST(TtsInference, StageFailuresNameTheStage) {
  const struct {
    const char* stage_file;
    const char* variant;
    std::string prefix;
  } cases[] = {
      {"duration_predictor.onnx", "duration_i64.onnx", "extract duration: "},
      {"text_encoder.onnx", "text_encoder_2d.onnx", "output text_emb has 2 dimensions where 3 are needed"},
      {"vocoder.onnx", "vocoder_no_wav.onnx", "vocoder: "},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path folder = copy_models(dir);
    fs::copy_file(kVariants / c.variant, folder / c.stage_file, fs::copy_options::overwrite_existing);
    const auto models = read_tts_models(folder).value();
    std::lock_guard lock(models->inference);
    const core::Result<ChunkAudio> audio =
        synthesize_chunk(*models, "Hi", "en", voice("M1"), 1.0f, core::CancelFlag());
    ASSERT_FALSE(audio) << c.variant;
    EXPECT_EQ(audio.error().to_string().rfind(c.prefix, 0), 0u) << audio.error().to_string();
  }
}

// The runtime is loaded once per process, so its failures are tried in a fresh child: a missing library
// names its path, and a later attempt with a good path succeeds.
TEST(TtsInferenceDeathTest, MissingRuntimeLibraryNamesItsPathAndCanBeRetried) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        LogCapture log;
        const std::string good = onnx::library_path().string();
        setenv(onnx::kDylibPathEnv, "/nonexistent/libonnxruntime.so", 1);
        const core::Result<std::shared_ptr<TtsModels>> first = read_tts_models(kBundle / "onnx");
        const std::string text = first ? "" : first.error().to_string();
        const std::string model = (kBundle / "onnx" / "duration_predictor.onnx").string();
        if (text.rfind(
                "load " + model + ": cannot use the ONNX Runtime library /nonexistent/libonnxruntime.so: ",
                0) != 0) {
          std::fprintf(stderr, "unexpected: %s\n", text.c_str());
          std::exit(1);
        }
        setenv(onnx::kDylibPathEnv, good.c_str(), 1);
        if (!read_tts_models(kBundle / "onnx")) std::exit(2);
        // The runtime's own messages reach our log.
        if (log.lines().empty()) std::exit(3);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace murmelo::tts
