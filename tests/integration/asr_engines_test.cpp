// Real decodes through sherpa-onnx and ONNX Runtime, on the synthetic models generated at build time: an
// OmniLingual-style CTC model and a Parakeet-style transducer that turn tones into known letters. Library
// calls that can end the process run in a child process (death tests in their thread-safe style).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "asr/backend.h"
#include "asr/engines.h"
#include "log_capture.h"
#include "synthetic_speech.h"
#include "test_support.h"

namespace murmelo {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;

const fs::path kModels = MURMELO_ASR_TEST_MODELS_DIR;

void add_tone(std::vector<float>& out, double hz, size_t samples, uint32_t rate) {
  for (size_t i = 0; i < samples; ++i) {
    out.push_back(0.5f *
                  static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate)));
  }
}

// The CTC model reads 20 ms frames: one frame of (id + 2) × 50 Hz per token, with silent frames between
// them so repeated letters stay apart. A blank (' ') is the word-boundary token.
std::vector<float> ctc_tones(std::string_view text, uint32_t rate = 16000) {
  const size_t frame = rate / 50;
  std::vector<float> out(4 * frame, 0.0f);
  for (char c : text) {
    const int id = c == ' ' ? 1 : c - 'a' + 2;
    add_tone(out, (id + 2) * 50.0, frame, rate);
    out.insert(out.end(), frame, 0.0f);
  }
  out.insert(out.end(), 4 * frame, 0.0f);
  return out;
}

using testing::transducer_tones;

void copy_model(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (const auto& entry : fs::directory_iterator(from))
    fs::copy_file(entry.path(), to / entry.path().filename());
}

core::Result<std::string> decode(asr::AsrBackend& engine, std::vector<float> samples, uint32_t rate = 16000,
                                 std::optional<std::string> hotwords = std::nullopt) {
  return engine.transcribe(asr::TranscribeRequest{std::move(samples), std::move(hotwords), rate, false})
      .take();
}

std::string text_of(const core::Result<std::string>& r) { return r ? *r : "error: " + r.error().to_string(); }

// A data home holding the synthetic models in the folders of OmniLingual and ParakeetEn.
class AsrEngines : public ::testing::Test {
 protected:
  AsrEngines() : home_env_("MURMELO_HOME", home_.path().string()) {
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    copy_model(kModels / "omni", omni_folder());
    copy_model(kModels / "tdt", parakeet_folder());
  }
  fs::path omni_folder() const {
    return home_.path() / "models" / asr::folder_name(settings::AsrModel::OmniLingual);
  }
  fs::path parakeet_folder() const {
    return home_.path() / "models" / asr::folder_name(settings::AsrModel::ParakeetEn);
  }

  TempDir home_;
  ScopedEnv home_env_;
  LogCapture logs_;
};

TEST_F(AsrEngines, CtcModelDecodesKnownTextAtAnyInputRate) {
  asr::AsrBackendHandle engine = asr::load_backend(settings::AsrModel::OmniLingual, {"en", "de"});
  ASSERT_EQ(engine->name(), "omnilingual-300m-ctc");
  EXPECT_TRUE(logs_.contains(" INFO ASR backend: OmniLingual 300M CTC loaded from " + omni_folder().string() +
                             " (langs: [\"en\", \"de\"])"));

  const std::vector<float> tones = ctc_tones("hello world");
  EXPECT_EQ(text_of(decode(*engine, tones)), "hello world");
  const std::string secs = fmt::format("{:.2f}", static_cast<float>(tones.size()) / 16000.0f);
  EXPECT_TRUE(logs_.contains(" INFO omnilingual: transcribing " + secs + "s"));
  EXPECT_TRUE(logs_.contains(" INFO omnilingual: transcribed 11 chars"));

  // Captured at 48 kHz, the recording goes through the resampler first.
  EXPECT_EQ(text_of(decode(*engine, ctc_tones("bonjour", 48000), 48000)), "bonjour");
}

TEST_F(AsrEngines, TransducerDecodesKnownTextWithAndWithoutHotwords) {
  asr::AsrBackendHandle engine = asr::load_backend(settings::AsrModel::ParakeetEn, {});
  ASSERT_EQ(engine->name(), "parakeet-tdt");
  EXPECT_EQ(text_of(decode(*engine, transducer_tones("hello bob"))), "hello bob");
  EXPECT_TRUE(logs_.contains("parakeet: transcribing") && logs_.contains(", hotwords=0"));

  // Only the transducer opens its stream with the hotwords; the text stays the same under greedy search.
  EXPECT_EQ(text_of(decode(*engine, transducer_tones("hello bob"), 16000, "hello\nbob\n")), "hello bob");
  EXPECT_TRUE(logs_.contains(", hotwords=2"));
  EXPECT_TRUE(logs_.contains(" INFO parakeet: transcribed 9 chars"));
}

TEST_F(AsrEngines, TransducerCountsTheHotwordLinesItWasGiven) {
  asr::AsrBackendHandle engine = asr::load_backend(settings::AsrModel::ParakeetEn, {});
  const std::vector<float> tones = transducer_tones("bob");
  const std::string secs = fmt::format("{:.2f}", static_cast<float>(tones.size()) / 16000.0f);
  // Blank-only hotwords open a plain stream but still count their lines.
  const std::pair<std::optional<std::string>, int> cases[] = {
      {std::nullopt, 0}, {"", 0}, {"hello\nbob", 2}, {"hello\n\nbob", 3}, {" \n\t\n", 2}};
  for (const auto& [hotwords, lines] : cases) {
    const LogCapture logs;
    EXPECT_EQ(text_of(decode(*engine, tones, 16000, hotwords)), "bob");
    EXPECT_TRUE(logs.contains(fmt::format(" INFO parakeet: transcribing {}s, hotwords={}", secs, lines)))
        << hotwords.value_or("(none)");
  }
}

TEST_F(AsrEngines, HotwordsNeverReachANonTransducer) {
  // The library ends the process when a CTC recogniser is asked for a stream with hotwords.
  EXPECT_EXIT(
      {
        asr::AsrBackendHandle engine = asr::load_backend(settings::AsrModel::OmniLingual, {});
        const core::Result<std::string> text = decode(*engine, ctc_tones("abc"), 16000, "alpha\nbeta");
        std::fprintf(stderr, "text=[%s]\n", text_of(text).c_str());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "text=\\[abc\\]");
}

TEST_F(AsrEngines, ShortRequestsSkipTheDecodeAndNeverCreateTheRecognizer) {
  asr::AsrBackendHandle engine = asr::load_backend(settings::AsrModel::OmniLingual, {});
  const uint64_t created = asr::detail::recognizers_created();

  EXPECT_EQ(text_of(decode(*engine, std::vector<float>(3199, 0.0f), 16000, "hotword")), "");
  // At 48 kHz the limit applies to the converted length: 9633 samples give 3199, 9634 give 3200.
  EXPECT_EQ(text_of(decode(*engine, std::vector<float>(9633, 0.0f), 48000)), "");
  EXPECT_EQ(asr::detail::recognizers_created(), created);
  EXPECT_TRUE(logs_.contains("DEBUG omnilingual: skipping <200ms utterance (0.20s)"));

  EXPECT_EQ(text_of(decode(*engine, std::vector<float>(9634, 0.0f), 48000)), "");
  EXPECT_EQ(asr::detail::recognizers_created(), created + 1);
  EXPECT_TRUE(logs_.contains(" INFO omnilingual: transcribing 0.20s"));
}

TEST_F(AsrEngines, EmptyTranscriptWarnsOnlyAboveHalfASecond) {
  asr::AsrBackendHandle engine = asr::load_backend(settings::AsrModel::OmniLingual, {});
  EXPECT_EQ(text_of(decode(*engine, std::vector<float>(8000, 0.0f))), "");
  EXPECT_TRUE(logs_.contains(" INFO omnilingual: transcribed 0 chars"));
  EXPECT_FALSE(logs_.contains("empty transcript"));
  EXPECT_EQ(text_of(decode(*engine, std::vector<float>(9600, 0.0f))), "");
  EXPECT_TRUE(logs_.contains(" WARN omnilingual: empty transcript for 0.60s of audio"));
}

TEST_F(AsrEngines, TwoFirstDecodesCreateOneRecognizer) {
  asr::AsrBackendHandle engine = asr::load_backend(settings::AsrModel::ParakeetEn, {});
  const uint64_t created = asr::detail::recognizers_created();
  // Both decodes are on the blocking pool before either is waited for.
  asr::AsrFuture<core::Result<std::string>> first =
      engine->transcribe(asr::TranscribeRequest{transducer_tones("bob"), std::nullopt, 16000, false});
  asr::AsrFuture<core::Result<std::string>> second =
      engine->transcribe(asr::TranscribeRequest{transducer_tones("abc"), std::nullopt, 16000, false});
  EXPECT_EQ(text_of(std::move(first).take()), "bob");
  EXPECT_EQ(text_of(std::move(second).take()), "abc");
  EXPECT_EQ(asr::detail::recognizers_created(), created + 1);
}

TEST_F(AsrEngines, DecodesRunOnThePoolTheEngineIsGiven) {
  core::BlockingPool pool(1);
  asr::AsrBackendHandle engine = asr::load_backend(settings::AsrModel::OmniLingual, {}, pool);
  EXPECT_EQ(pool.thread_count(), 0u);
  EXPECT_EQ(text_of(decode(*engine, ctc_tones("hello"))), "hello");
  EXPECT_EQ(pool.thread_count(), 1u);
}

TEST_F(AsrEngines, FilesGoneBeforeTheFirstDecodeFailUntilRestored) {
  asr::AsrBackendHandle engine = asr::load_backend(settings::AsrModel::OmniLingual, {});
  fs::rename(omni_folder() / "model.int8.onnx", home_.path() / "aside.onnx");
  EXPECT_FALSE(engine->is_ready());
  const core::Status warmed = engine->warm_up().take();
  ASSERT_FALSE(warmed.ok());
  EXPECT_EQ(warmed.error().to_string(), "loading OmniLingual bundle from " + omni_folder().string() +
                                            ": OfflineRecognizer::create returned None for OmniLingual");

  // A repaired bundle is picked up by the next decode without a reload.
  fs::rename(home_.path() / "aside.onnx", omni_folder() / "model.int8.onnx");
  EXPECT_TRUE(engine->warm_up().take().ok());
  EXPECT_TRUE(logs_.contains("DEBUG omnilingual: warmup decode 1.00s of silence"));
  EXPECT_TRUE(logs_.contains("DEBUG omnilingual: warmup decode complete"));
}

TEST_F(AsrEngines, DecodesGoOnAfterTheFilesWereRemoved) {
  asr::AsrBackendHandle engine = asr::load_backend(settings::AsrModel::ParakeetEn, {});
  ASSERT_TRUE(engine->warm_up().take().ok());
  fs::remove(parakeet_folder() / "joiner.int8.onnx");
  EXPECT_FALSE(engine->is_ready());
  EXPECT_EQ(text_of(decode(*engine, transducer_tones("abc"))), "abc");
}

TEST_F(AsrEngines, CorruptModelFileFailsWithTheLoadingChain) {
  testing::write_file(parakeet_folder() / "encoder.int8.onnx", "this is not an onnx model");
  // The child runs the whole test again, in a data home of its own.
  EXPECT_EXIT(
      {
        asr::AsrBackendHandle engine = asr::load_backend(settings::AsrModel::ParakeetEn, {});
        std::fprintf(stderr, "text=[%s]\n", text_of(decode(*engine, transducer_tones("abc"))).c_str());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      "text=\\[error: loading parakeet bundle from /[^]]*/parakeet-tdt-0\\.6b-v2-int8: "
      "OfflineRecognizer::create returned None\\]");
}

}  // namespace
}  // namespace murmelo
