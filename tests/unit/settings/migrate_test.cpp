/*
 * Feeds settings documents of older schema versions through the reader and then through
 * migrate_settings, and checks the record that results. The SchemaVersion in a document decides
 * which steps still run, so the same value can be repaired in one row and kept in the next.
 * Version 13 is current: below it the steps apply, and above it the record stays untouched and the
 * process turns read-only. Log lines are checked too, as they tell which step made a change.
 */
#include "settings/migrate.h"

#include <gtest/gtest.h>

#include "log_capture.h"
#include "settings/settings_json.h"
#include "settings/store.h"

namespace murmelo::settings {
namespace {

// Migration can set SETTINGS_READ_ONLY, which outlives a single test, so the store is reset on
// both sides of each one.
class Migrate : public ::testing::Test {
 protected:
  void SetUp() override { reset_settings_store_for_tests(); }
  void TearDown() override { reset_settings_store_for_tests(); }

  static AppSettings migrated(const std::string& document) {
    auto r = deserialize_app_settings(document);
    EXPECT_TRUE(r) << r.error().to_string();
    // A document that fails to parse is recorded as a failure, and the test goes on with an empty
    // record instead of reading a missing value.
    AppSettings s = r ? *r : AppSettings{};
    migrate_settings(s);
    return s;
  }
};

TEST_F(Migrate, EmptyDocumentBecomesTheDefaultRecord) {
  const AppSettings s = migrated("{}");
  EXPECT_EQ(s, AppSettings::defaults());
  // A record that is already current must pass through unchanged, so migrating twice equals
  // migrating once.
  AppSettings again = s;
  migrate_settings(again);
  EXPECT_EQ(again, s);
}

TEST_F(Migrate, SchemaZeroCarriesOldPreferencesOver) {
  testing::LogCapture logs;
  // With no SchemaVersion the document counts as version 0 and goes through the whole chain, so
  // the expectations below are the combined effect of several steps.
  const AppSettings s = migrated(R"({"IsPushToTalkMode":true,
      "Hotkey":{"ModifierKeys":6,"VirtualKey":32,"DisplayName":"Ctrl+Shift+Space","Mode":"Toggle"},
      "SelectedModel":"OmniLingual","Languages":["de"],"ModelDownloaded":true,"TtsPace":0,
      "TtsVoice":12,"LlmRuntime":"Disabled","CueSounds":true})");
  EXPECT_EQ(s.selected_model, AsrModel::ParakeetMulti);
  // The download flag survives this change of model, whereas the v3->v4 and v5->v6 changes below
  // clear it.
  EXPECT_TRUE(s.model_downloaded);
  EXPECT_TRUE(logs.contains(R"(INFO migrating OmniLingual auto-pick -> ParakeetMulti for languages ["de"])"));
  // The document names a single hotkey; the other four bindings do not come from it.
  ASSERT_EQ(s.bindings.size(), 5u);
  EXPECT_EQ(s.bindings[0].mode, HotkeyMode::PushToTalk);  // the push-to-talk preference
  EXPECT_EQ(s.bindings[0].virtual_key, 32);               // not the exact v4 chord (no no-repeat bit)
  // Pace 0 is replaced on the way from version 0, but a version 10 document keeps it, as
  // LateStepsRepairVolumeAndCues shows.
  EXPECT_EQ(s.tts_pace, 1.0f);
  EXPECT_EQ(s.tts_voice, 0);
  EXPECT_EQ(s.llm_runtime, LlmRuntime::Embedded);
  EXPECT_FALSE(s.cue_sounds);
  EXPECT_EQ(s.schema_version, 13u);
}

TEST_F(Migrate, ModelRefreshAndRollback) {
  testing::LogCapture logs;
  struct Case {
    std::string document;
    AsrModel model;
    bool downloaded;
  };
  // Changing the model clears the download flag, and keeping it leaves the flag alone. The v3
  // refresh moves WhisperTurbo only where the languages suit ParakeetMulti: "de" and " FR " do
  // after trimming and case folding, "zh" does not. Version 4 is past that refresh, so the same
  // "de" choice is kept there. In version 5, CohereTranscribe is rolled back for "zh" but stays
  // for "de".
  const Case cases[] = {
      {R"({"SchemaVersion":3,"SelectedModel":"WhisperTurbo","Languages":["de"," FR "],"ModelDownloaded":true})",
       AsrModel::ParakeetMulti, false},
      {R"({"SchemaVersion":3,"SelectedModel":"WhisperTurbo","Languages":["zh"],"ModelDownloaded":true})",
       AsrModel::WhisperTurbo, true},
      {R"({"SchemaVersion":4,"SelectedModel":"WhisperTurbo","Languages":["de"],"ModelDownloaded":true})",
       AsrModel::WhisperTurbo, true},
      {R"({"SchemaVersion":5,"SelectedModel":"ParakeetMulti","ModelDownloaded":true})", AsrModel::ParakeetEn,
       false},
      {R"({"SchemaVersion":5,"SelectedModel":"CohereTranscribe","Languages":["zh"],"ModelDownloaded":true})",
       AsrModel::WhisperTurbo, false},
      {R"({"SchemaVersion":5,"SelectedModel":"CohereTranscribe","Languages":["de"],"ModelDownloaded":true})",
       AsrModel::CohereTranscribe, true},
  };
  for (const Case& c : cases) {
    const AppSettings s = migrated(c.document);
    EXPECT_EQ(s.selected_model, c.model) << c.document;
    EXPECT_EQ(s.model_downloaded, c.downloaded) << c.document;
  }
  // The capture was opened before the loop, so it holds the lines of the whole table.
  EXPECT_TRUE(
      logs.contains("INFO migrating ASR model WhisperTurbo -> ParakeetMulti (v3->v4 default refresh)"));
  EXPECT_TRUE(
      logs.contains("INFO rolling back ASR model ParakeetMulti -> ParakeetEn (v5->v6 default revert)"));
  EXPECT_TRUE(
      logs.contains("INFO rolling back ASR model CohereTranscribe -> WhisperTurbo (v5->v6 default revert)"));
}

TEST_F(Migrate, SchemaSevenMovesLegacyHotkeysIntoBindings) {
  testing::LogCapture logs;
  const AppSettings s = migrated(R"({"SchemaVersion":7,
      "Hotkey":{"ModifierKeys":16390,"VirtualKey":32,"DisplayName":"Ctrl+Shift+Space","Mode":"Toggle"},
      "AdditionalHotkeys":[{"ModifierKeys":1,"VirtualKey":65,"DisplayName":"Alt+A","Action":"ReadSelection"},
                           {"ModifierKeys":1,"VirtualKey":66,"DisplayName":"Alt+B","Action":"StopSpeaking"}]})");
  // The main hotkey comes first and the additional ones follow in document order. Nothing is added
  // to the three, and the old fields are emptied or put back to their default once moved.
  ASSERT_EQ(s.bindings.size(), 3u);
  EXPECT_EQ(s.bindings[0].display_name, "Ctrl+Shift+Space");
  EXPECT_EQ(s.bindings[1].display_name, "Alt+A");
  EXPECT_EQ(s.bindings[2].display_name, "Alt+B");
  EXPECT_TRUE(s.additional_hotkeys.empty());
  EXPECT_EQ(s.hotkey, default_dictation_binding());
  EXPECT_TRUE(logs.contains("INFO migrating Hotkey + AdditionalHotkeys -> Bindings (v7->v8) count=3"));
}

TEST_F(Migrate, SchemaNineMovesEditModeOffTypingKeys) {
  testing::LogCapture logs;
  // 16386 is 0x4002, the no-repeat bit 0x4000 plus Ctrl, and key 69 is E. The replacement 0x4009
  // is the same bit plus Alt (1) and Win (8), with key 0 because the chord consists of modifiers
  // alone.
  const std::string ctrl_e = R"({"ModifierKeys":16386,"VirtualKey":69,"DisplayName":"Ctrl+E","Mode":"Toggle",
                                 "Action":"EditMode"})";
  AppSettings s = migrated(R"({"SchemaVersion":9,"Bindings":[)" + ctrl_e + "]}");
  EXPECT_EQ(s.bindings.at(0),
            (HotkeyConfig{0x4009, 0, "Alt + Win", HotkeyMode::Toggle, HotkeyAction::EditMode}));
  EXPECT_TRUE(logs.contains(R"(INFO migrating Edit Mode off a typing-key chord to Alt + Win old="Ctrl+E")"));

  // An Alt + Win chord already bound, with or without the no-repeat bit, leaves everything alone.
  for (const char* alt_win : {R"({"ModifierKeys":9,"VirtualKey":0,"DisplayName":"AW","Action":"Dictate"})",
                              R"({"ModifierKeys":16393,"VirtualKey":0,"DisplayName":"AW"})"}) {
    s = migrated(R"({"SchemaVersion":9,"Bindings":[)" + ctrl_e + "," + alt_win + "]}");
    EXPECT_EQ(s.bindings.at(0).display_name, "Ctrl+E");
  }
  // Version 10 is past the fix.
  s = migrated(R"({"SchemaVersion":10,"Bindings":[)" + ctrl_e + "]}");
  EXPECT_EQ(s.bindings.at(0).display_name, "Ctrl+E");
}

TEST_F(Migrate, LateStepsRepairVolumeAndCues) {
  struct Case {
    std::string document;
    float volume;
    float pace;
    bool cues;
  };
  // From version 10, a volume that is zero, negative or infinite (1e39 does not fit a float)
  // becomes 1, while pace 0 stays. From version 12 the volume step is already past, so 0 is kept
  // as a choice, but the cues are still switched off. At version 13 no step runs, and the cues
  // stay on.
  const Case cases[] = {
      {R"({"SchemaVersion":10,"Bindings":[],"TtsVolume":0,"TtsPace":0})", 1.0f, 0.0f, false},
      {R"({"SchemaVersion":10,"TtsVolume":-0.5})", 1.0f, 1.0f, false},
      {R"({"SchemaVersion":10,"TtsVolume":1e39})", 1.0f, 1.0f, false},
      {R"({"SchemaVersion":12,"CueSounds":true,"TtsVolume":0})", 0.0f, 1.0f, false},
      {R"({"SchemaVersion":13,"CueSounds":true})", 1.0f, 1.0f, true},
  };
  for (const Case& c : cases) {
    const AppSettings s = migrated(c.document);
    EXPECT_EQ(s.tts_volume, c.volume) << c.document;
    EXPECT_EQ(s.tts_pace, c.pace) << c.document;
    EXPECT_EQ(s.cue_sounds, c.cues) << c.document;
  }
}

TEST_F(Migrate, NewerSchemaTurnsReadOnlyAndChangesNothing) {
  testing::LogCapture logs;
  AppSettings before = *deserialize_app_settings(R"({"SchemaVersion":14,"CueSounds":true,"TtsVoice":40})");
  // The copy is migrated and compared with the original, which shows that even the version number
  // 14 is not lowered to 13.
  AppSettings s = before;
  migrate_settings(s);
  EXPECT_EQ(s, before);
  EXPECT_TRUE(SETTINGS_READ_ONLY.load());
  EXPECT_TRUE(logs.contains(
      "ERROR settings.json was written by a newer version of murmelo \xE2\x80\x94 running read-only so that "
      "config can't be damaged. Update the app. file_schema=14 binary_schema=13"));
}

TEST(AutoPick, RecommendsAModelForTheLanguages) {
  using L = std::vector<std::string>;
  struct Case {
    L languages;
    AsrModel model;
  };
  // No usable entry, or a single English one, gives ParakeetEn. Repeats count, so "en" twice is
  // already more than one language. One code outside the supported set is enough for WhisperTurbo,
  // and codes must match whole: "deu" and "en-US" do not. The last row trims an em space and a
  // no-break space; its literal is split because "\x83" would otherwise take the following "de" as
  // hex digits.
  const Case cases[] = {
      {{}, AsrModel::ParakeetEn},
      {{" ", ""}, AsrModel::ParakeetEn},
      {{"en"}, AsrModel::ParakeetEn},
      {{" EN "}, AsrModel::ParakeetEn},
      {{"en", "en"}, AsrModel::ParakeetMulti},
      {{"de", "fr"}, AsrModel::ParakeetMulti},
      {{"de", "zh"}, AsrModel::WhisperTurbo},
      {{"deu"}, AsrModel::WhisperTurbo},
      {{"en-US"}, AsrModel::WhisperTurbo},
      {{"\xE2\x80\x83"
        "de\xC2\xA0"},
       AsrModel::ParakeetMulti},
  };
  for (const Case& c : cases) EXPECT_EQ(auto_pick_asr_model(c.languages), c.model);
  EXPECT_EQ(default_bindings(), default_bindings());
}

}  // namespace
}  // namespace murmelo::settings
