#include "commands/app_state.h"

#include <gtest/gtest.h>

#include "log_capture.h"
#include "text/dictionary.h"
#include "text/snippets.h"

namespace murmelo::commands {
namespace {

TEST(AppStateTest, StartsWithDefaultsAndEmptySlotsAndRuleSets) {
  auto state = new_app_state();
  EXPECT_EQ(state->settings(), AppSettings::defaults());
  EXPECT_EQ(state->pipeline(), nullptr);
  EXPECT_EQ(state->history(), nullptr);
  EXPECT_TRUE(state->dictionary_rules()->empty());
  EXPECT_TRUE(state->snippet_rules()->empty());
}

TEST(AppStateTest, ARebuildSwapsInEachSetThatBuildsAndKeepsTheOther) {
  auto state = new_app_state();
  AppSettings settings = AppSettings::defaults();
  settings.dictionary = {{"teh", "the", true}};
  settings.snippets = {{"brb", "be right back"}};
  rebuild_text_rules(*state, settings);
  const std::shared_ptr<const text::TextRules> reader_snapshot = state->dictionary_rules();
  ASSERT_EQ(reader_snapshot->size(), 1u);

  settings.dictionary.push_back({std::string(100'000, 'a'), "x", false});
  settings.snippets = {{"omw", "on my way"}, {"ty", "thank you"}};
  testing::LogCapture logs;
  rebuild_text_rules(*state, settings);
  EXPECT_TRUE(
      logs.contains("WARN dictionary rebuild failed: regular expression is too large; keeping previous"));
  EXPECT_FALSE(logs.contains("snippets rebuild failed"));
  EXPECT_EQ(state->dictionary_rules(), reader_snapshot);
  EXPECT_EQ(text::dictionary::apply(*state->dictionary_rules(), "teh end"), "the end");
  EXPECT_EQ(text::snippets::expand(*state->snippet_rules(), "omw ty"), "on my way thank you");
}

}  // namespace
}  // namespace murmelo::commands
