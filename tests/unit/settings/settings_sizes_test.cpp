#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "settings/settings.h"

namespace murmelo::settings {
namespace {

TEST(SettingsSizes, RecordsPastTheCeilingsAreRefusedByName) {
  struct Case {
    std::function<void(AppSettings&)> change;
    std::string error;  // empty: accepted
  };
  const std::string short_limit(kMaxShortTextBytes, 'x');
  const std::string long_limit(kMaxLongTextBytes, 'x');
  const Case cases[] = {
      {[](AppSettings&) {}, ""},
      {[](AppSettings& s) { s.dictionary.resize(kMaxSettingsListEntries); }, ""},
      {[](AppSettings& s) { s.dictionary.resize(200'000); },
       "Dictionary has 200000 entries; at most 10000 are allowed"},
      {[](AppSettings& s) { s.snippets.resize(kMaxSettingsListEntries + 1); },
       "Snippets has 10001 entries; at most 10000 are allowed"},
      {[&](AppSettings& s) { s.selected_prompt_name = short_limit; }, ""},
      {[&](AppSettings& s) { s.selected_prompt_name = short_limit + "x"; },
       "SelectedPromptName is 4097 bytes long; at most 4096 are allowed"},
      {[&](AppSettings& s) {
         s.custom_prompts = {{"Mine", long_limit, false}};
       },
       ""},
      {[&](AppSettings& s) {
         s.custom_prompts = {{"Mine", long_limit + "x", false}};
       },
       "SystemInstruction is 65537 bytes long; at most 65536 are allowed"},
      {[&](AppSettings& s) {
         s.dictionary = {{"word", short_limit + "x", true}};
       },
       "Replacement is 4097 bytes long; at most 4096 are allowed"},
      {[&](AppSettings& s) { s.audio_device = short_limit + "x"; },
       "AudioDevice is 4097 bytes long; at most 4096 are allowed"},
      {[&](AppSettings& s) { s.tts_voice_by_language[short_limit + "x"] = 1; },
       "TtsVoiceByLanguage is 4097 bytes long; at most 4096 are allowed"},
  };
  for (const Case& c : cases) {
    AppSettings s = AppSettings::defaults();
    c.change(s);
    const core::Status checked = check_settings_sizes(s);
    EXPECT_EQ(checked ? std::string() : checked.error().to_string(), c.error);
    // What a load keeps of the same record is what an update accepts, and a record within them is kept
    // whole.
    AppSettings fitted = s;
    const std::vector<std::string> notes = fit_settings_sizes(fitted);
    EXPECT_TRUE(check_settings_sizes(fitted)) << c.error;
    EXPECT_EQ(notes.empty(), c.error.empty()) << c.error;
    if (c.error.empty()) {
      EXPECT_EQ(fitted, s);
    }
  }
}

}  // namespace
}  // namespace murmelo::settings
