// Re-transcribing a saved recording: the new texts replace the entry's, every failure leaves it alone, and
// one entry is transcribed by one run at a time.
#include "commands/retranscribe.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "commands/app_state.h"
#include "core/wav.h"
#include "pipeline/retranscribe.h"
#include "unit/pipeline/pipeline_fixture.h"

namespace murmelo::commands {
namespace {

namespace fs = std::filesystem;

// The commands take the store and the pipeline from `state`, while the tests change the engine and
// read rows through the base fixture. A test that calls build() again must hand the new pipeline
// to the state, or the command would go on using the old one.
class Retranscribe : public testing::PipelineScenario {
 protected:
  Retranscribe() {
    build({"hello world"});
    state = std::make_shared<AppState>(settings::AppSettings::defaults(), dictionary_rules, snippet_rules);
    state->set_history(store);
    state->set_pipeline(pipeline);
  }

  // A row whose recording holds one second at 16 kHz.
  int64_t saved_entry(std::optional<std::string> audio_path) {
    // Without a path the entry's `audio_path` stays unset, which is the case of an entry saved
    // without a recording.
    history::NewHistoryEntry entry;
    entry.raw_text = "old raw";
    entry.cleaned_text = "old text";
    if (audio_path) entry.audio_path = *audio_path;
    return history::insert(*store, entry).value();
  }
  std::string recording(const std::string& name = "saved.wav") {
    const fs::path path = home.path() / "recordings" / name;
    // 16000 samples at 16000 Hz make the one second. The file is finalized before its path is
    // returned, so the command finds a complete WAV.
    auto writer = core::WavWriter::create(path, 16000);
    EXPECT_TRUE(writer.ok());
    EXPECT_TRUE(writer->write_samples(std::vector<float>(16000, 0.25f)).ok());
    EXPECT_TRUE(writer->finalize().ok());
    return path.string();
  }
  // The first value() unwraps the query's result, the second the row itself, so the id must exist.
  history::HistoryEntry row(int64_t id) { return history::get(*store, id).value().value(); }

  std::shared_ptr<AppState> state;
};

TEST_F(Retranscribe, NewTextsReplaceTheEntrysAndTheIdIsReleased) {
  // Spoken commands are not applied to a saved recording; the dictionary is.
  build({"hello world scratch that"});
  state->set_pipeline(pipeline);
  use_dictionary({{"world", "World", true}});
  const int64_t id = saved_entry(recording());
  core::Result<std::string> text = commands::retranscribe_history_entry(*state, id);
  ASSERT_TRUE(text.ok()) << text.error().to_string();
  // The dictionary turns "world" into "World" in the cleaned text only; the raw text keeps what
  // the engine heard.
  EXPECT_EQ(*text, "hello World scratch that");
  EXPECT_EQ(row(id).raw_text, "hello world scratch that");
  EXPECT_EQ(row(id).cleaned_text, "hello World scratch that");
  EXPECT_FALSE(pipeline::RetranscribeInflight::global().contains(id));
  // The command announces no change itself; its caller gets the new text as the answer.
  EXPECT_TRUE(testing::events_named(*sink, "history://changed").empty());
}

TEST_F(Retranscribe, EveryFailureLeavesTheEntryAsItWas) {
  const int64_t no_audio = saved_entry(std::nullopt);
  const int64_t gone = saved_entry((home.path() / "recordings" / "gone.wav").string());
  // A folder named like a recording exists on disk, so it gets past the missing-file check and
  // fails only when opened as a WAV.
  const fs::path folder = home.path() / "recordings" / "folder.wav";
  fs::create_directories(folder);
  const int64_t not_wav = saved_entry(folder.string());
  struct Case {
    int64_t id;
    std::string error;
  };
  const Case cases[] = {
      {-5, "that entry no longer exists"},
      {no_audio, "there's no saved recording for this entry"},
      {gone, "the recording file is missing from disk"},
      {not_wav, "open wav " + folder.string() + ": Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    core::Result<std::string> text = commands::retranscribe_history_entry(*state, c.id);
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().to_string(), c.error);
    // A failed run must release its id as well, or the entry could not be tried again.
    EXPECT_FALSE(pipeline::RetranscribeInflight::global().contains(c.id));
  }

  const int64_t id = saved_entry(recording());
  engine->ready = false;
  EXPECT_EQ(commands::retranscribe_history_entry(*state, id).error().to_string(),
            "the speech model isn't ready yet");
  engine->ready = true;
  engine->on_decode = nullptr;
  // The pipeline is taken away first, then the store. With both gone the answer names the store,
  // so the store is checked before the pipeline.
  state->set_pipeline(nullptr);
  EXPECT_EQ(commands::retranscribe_history_entry(*state, id).error().to_string(), "pipeline not initialized");
  state->set_history(nullptr);
  EXPECT_EQ(commands::retranscribe_history_entry(*state, id).error().to_string(), "history store not ready");
  // Read through the fixture's own store, which stays open although the state no longer has it.
  EXPECT_EQ(row(id).cleaned_text, "old text");
}

TEST_F(Retranscribe, ARecordingWithoutWordsIsRefused) {
  // Text made only of spaces counts as no words, and the old texts stay.
  build({"   "});
  state->set_pipeline(pipeline);
  const int64_t id = saved_entry(recording());
  EXPECT_EQ(commands::retranscribe_history_entry(*state, id).error().to_string(),
            "couldn't make out any words in that recording");
  EXPECT_EQ(row(id).raw_text, "old raw");
}

TEST_F(Retranscribe, OneEntryIsTranscribedByOneRunAtATime) {
  const int64_t id = saved_entry(recording("a.wav"));
  const int64_t other = saved_entry(recording("b.wav"));
  std::optional<std::string> second;
  bool other_ran = false;
  // The hook runs inside the first run's decoding, so the overlap is certain without a second
  // thread. The run for `other` decodes too and enters the hook again; `second` is set by then, so
  // it returns at once.
  engine->on_decode = [&] {
    if (second) return;
    // Must be refused before decoding: `second` is still empty, so a decode here would enter the
    // hook again without end.
    core::Result<std::string> again = commands::retranscribe_history_entry(*state, id);
    second = again.ok() ? *again : again.error().to_string();
    other_ran = commands::retranscribe_history_entry(*state, other).ok();
  };
  ASSERT_TRUE(commands::retranscribe_history_entry(*state, id).ok());
  EXPECT_EQ(second, "I'm already re-transcribing that one — give me a moment");
  EXPECT_TRUE(other_ran);
  // The id is free again once the first run has ended.
  EXPECT_TRUE(commands::retranscribe_history_entry(*state, id).ok());
}

}  // namespace
}  // namespace murmelo::commands
