/*
 * Checks what the shared application state starts with and how text rules built from settings come
 * into force. A rebuild makes a dictionary set and a snippet set and swaps each in on its own, so
 * a failure in one does not hold back the other. Readers get shared pointers to finished sets.
 * Storing settings yields a rising sequence number, and a rebuild that carries a lower number than
 * the rules in force leaves them alone.
 */
#include "commands/app_state.h"

#include <gtest/gtest.h>

#include "log_capture.h"
#include "text/dictionary.h"
#include "text/snippets.h"

namespace murmelo::commands {
namespace {

TEST(AppStateTest, StartsWithDefaultsAndEmptySlotsAndRuleSets) {
  auto state = new_app_state();
  EXPECT_EQ(state->settings(), settings::AppSettings::defaults());
  EXPECT_EQ(state->pipeline(), nullptr);
  EXPECT_EQ(state->history(), nullptr);
  EXPECT_TRUE(state->dictionary_rules()->empty());
  EXPECT_TRUE(state->snippet_rules()->empty());
}

TEST(AppStateTest, ARebuildSwapsInEachSetThatBuildsAndKeepsTheOther) {
  auto state = new_app_state();
  settings::AppSettings settings = settings::AppSettings::defaults();
  settings.dictionary = {{"teh", "the", true}};
  settings.snippets = {{"brb", "be right back"}};
  rebuild_text_rules(*state, settings, 1);
  const std::shared_ptr<const text::TextRules> reader_snapshot = state->dictionary_rules();
  ASSERT_EQ(reader_snapshot->size(), 1u);

  // The pattern for a word of 100,000 letters is too large to build. The list still holds "teh",
  // so a build that went through would give two rules.
  settings.dictionary.push_back({std::string(100'000, 'a'), "x", false});
  settings.snippets = {{"omw", "on my way"}, {"ty", "thank you"}};
  testing::LogCapture logs;
  rebuild_text_rules(*state, settings, 2);
  EXPECT_TRUE(
      logs.contains("WARN dictionary rebuild failed: regular expression is too large; keeping previous"));
  EXPECT_FALSE(logs.contains("snippets rebuild failed"));
  // This compares pointers: the very same set must still be in place, not an equal one built
  // again.
  EXPECT_EQ(state->dictionary_rules(), reader_snapshot);
  EXPECT_EQ(text::dictionary::apply(*state->dictionary_rules(), "teh end"), "the end");
  EXPECT_EQ(text::snippets::expand(*state->snippet_rules(), "omw ty"), "on my way thank you");
}

// Two settings updates close together build their rules at the same time; the older record's build, slower
// with its long dictionary, finishes last. The rules in force must still be the newer record's.
TEST(AppStateTest, RulesOfAnOlderRecordNeverReplaceANewerRecordsRules) {
  auto state = new_app_state();
  settings::AppSettings older = settings::AppSettings::defaults();
  for (int i = 0; i < 200; ++i) older.dictionary.push_back({"word" + std::to_string(i), "w", false});
  older.snippets = {{"brb", "be right back"}};
  settings::AppSettings newer = settings::AppSettings::defaults();
  newer.dictionary = {{"teh", "the", true}};
  newer.snippets = {};
  const uint64_t older_sequence = state->set_settings(older);
  const uint64_t newer_sequence = state->set_settings(newer);
  ASSERT_LT(older_sequence, newer_sequence);

  rebuild_text_rules(*state, newer, newer_sequence);
  rebuild_text_rules(*state, older, older_sequence);  // the late one
  // One rule is the newer record's count; the late build would have brought 200.
  EXPECT_EQ(state->dictionary_rules()->size(), 1u);
  EXPECT_TRUE(state->snippet_rules()->empty());
  EXPECT_EQ(state->settings(), newer);

  // A later record replaces them as usual, and rebuilding the same record again is harmless.
  const uint64_t latest = state->set_settings(older);
  // The record that lost above now wins under a higher number, so the sequence decides and not the
  // content.
  rebuild_text_rules(*state, older, latest);
  rebuild_text_rules(*state, older, latest);
  EXPECT_EQ(state->dictionary_rules()->size(), 200u);
  EXPECT_EQ(text::snippets::expand(*state->snippet_rules(), "brb"), "be right back");
}

}  // namespace
}  // namespace murmelo::commands
