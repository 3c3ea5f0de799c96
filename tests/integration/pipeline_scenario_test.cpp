// The whole dictation path on the real libraries: the synthetic transducer installed as the selected model,
// a tone recording fed through the real recorder on the fake device layer, decoded by sherpa-onnx, shaped,
// written to history and handed to the injector; then the saved recording transcribed again.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include "commands/app_state.h"
#include "commands/retranscribe.h"
#include "synthetic_speech.h"
#include "unit/pipeline/pipeline_fixture.h"

namespace murmelo {
namespace {

namespace fs = std::filesystem;

const fs::path kModels = MURMELO_ASR_TEST_MODELS_DIR;

using testing::transducer_tones;

class RealPipeline : public testing::PipelineScenario {
 protected:
  RealPipeline() {
    const fs::path folder = home.path() / "models" / asr::folder_name(settings::AsrModel::ParakeetEn);
    fs::create_directories(folder);
    for (const auto& entry : fs::directory_iterator(kModels / "tdt")) {
      fs::copy_file(entry.path(), folder / entry.path().filename());
    }
    settings.selected_model = settings::AsrModel::ParakeetEn;
  }
};

TEST_F(RealPipeline, ToneRecordingBecomesInjectedTextAndAHistoryEntry) {
  build();
  pipeline->asr().replace_engine_from_settings();
  ASSERT_EQ(pipeline->asr_engine()->name(), "parakeet-tdt");
  use_dictionary({{"bob", "Bob", true}});

  const std::vector<float> tones = transducer_tones("hello bob");
  ASSERT_TRUE(pipeline->begin_capture(pipeline::CaptureMode::Dictation, true).ok());
  // The device hands the recorder blocks of 20 ms.
  for (size_t at = 0; at < tones.size(); at += 320) {
    const size_t end = std::min(tones.size(), at + 320);
    host->last_stream()->deliver_f32(std::vector<float>(tones.begin() + at, tones.begin() + end));
  }
  clock.advance(std::chrono::milliseconds(tones.size() / 16));
  ASSERT_TRUE(pipeline->finish_capture().ok());
  ASSERT_EQ(run_jobs(), 1);

  EXPECT_EQ(injector->injected, std::vector<std::string>{"hello Bob"});
  ASSERT_EQ(rows().size(), 1u);
  const history::HistoryEntry entry = rows()[0];
  EXPECT_EQ(entry.raw_text, "hello bob");
  EXPECT_EQ(entry.cleaned_text, "hello Bob");
  EXPECT_EQ(statuses().back(), "idle");
  EXPECT_TRUE(logs.contains("parakeet: transcribing") && logs.contains(", hotwords=1"));
  EXPECT_TRUE(logs.contains("mode=Dictation words=2"));

  // The saved recording, transcribed again, fills the entry anew.
  ASSERT_TRUE(history::update_transcript(*store, entry.id, "stale", "stale").ok());
  commands::AppState state(settings, dictionary_rules, snippet_rules);
  state.set_history(store);
  state.set_pipeline(pipeline);
  core::Result<std::string> again = commands::retranscribe_history_entry(state, entry.id);
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_EQ(*again, "hello Bob");
  const history::HistoryEntry updated = history::get(*store, entry.id).value().value();
  EXPECT_EQ(updated.raw_text, "hello bob");
  EXPECT_EQ(updated.cleaned_text, "hello Bob");
  EXPECT_EQ(updated.created_at, entry.created_at);
}

}  // namespace
}  // namespace murmelo
