#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "settings/settings.h"
#include "settings/settings_json.h"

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

// The start reads settings.json cutting the bounded lists as it goes; the record, the notes and the refusals
// are those of reading the file whole and then fitting it.
TEST(SettingsSizes, ReadingTheFileCutsTheListsAsFittingTheWholeRecordDoes) {
  const std::string over_short(kMaxShortTextBytes + 1, 'x');
  const std::string over_long(kMaxLongTextBytes + 1, 'x');
  // `count` entries made by `entry(i)`, under `key`.
  const auto list = [](std::string_view key, size_t count, const std::function<std::string(size_t)>& entry) {
    std::string out = fmt::format(R"("{}":[)", key);
    for (size_t i = 0; i < count; ++i) out += (i > 0 ? "," : "") + entry(i);
    return out + "]";
  };
  const auto word = [](size_t i, std::string_view replacement = "r") {
    return fmt::format(R"({{"Pattern":"w{}","Replacement":"{}","WordBoundary":true}})", i, replacement);
  };
  const size_t ceiling = kMaxSettingsListEntries;
  const std::string documents[] = {
      // Texts over their limit before, at and past the ceiling, and more fitting entries than it holds.
      "{" +
          list("Dictionary", ceiling + 6,
               [&](size_t i) {
                 return i == 0 || i == 5000 || i == ceiling + 2 ? word(i, over_short) : word(i);
               }) +
          "}",
      // Exactly the ceiling of fitting entries, one over its limit after them.
      "{" +
          list("Dictionary", ceiling + 1,
               [&](size_t i) { return i == ceiling ? word(i, over_short) : word(i); }) +
          "}",
      // Every bounded list.
      "{" +
          list("Snippets", ceiling + 1,
               [&](size_t i) {
                 return fmt::format(R"({{"Trigger":"t{}","Expansion":"{}"}})", i, i == 3 ? over_long : "e");
               }) +
          "," +
          list("CustomPrompts", 3,
               [&](size_t i) {
                 return fmt::format(R"({{"Name":"p{}","SystemInstruction":"{}","IsDefault":false}})", i,
                                    i == 1 ? over_long : "s");
               }) +
          "," +
          list("PerAppModes", ceiling + 2,
               [&](size_t i) {
                 return fmt::format(R"({{"Name":"{}","App":{{"ExePattern":"e"}}}})",
                                    i == 9 ? over_short : "m");
               }) +
          R"(,"Bindings":[],"Languages":["en"]})",
      // A broken entry past the ceiling still refuses the file, at the same place.
      "{" +
          list("Dictionary", ceiling + 2,
               [&](size_t i) {
                 return i == ceiling + 1 ? R"({"Pattern":"w","WordBoundary":"yes"})" : word(i);
               }) +
          "}",
      "{" +
          list("Dictionary", ceiling + 2,
               [&](size_t i) { return i == ceiling + 1 ? R"({"Replacement":"r"})" : word(i); }) +
          "}",
      "{" +
          list("Snippets", ceiling + 2,
               [&](size_t i) {
                 return i == ceiling + 1 ? R"({"Trigger":"t","Expansion":"e","Trigger":"u"})"
                                         : fmt::format(R"({{"Trigger":"t{}","Expansion":"e"}})", i);
               }) +
          "}",
  };
  for (const std::string& document : documents) {
    const std::string shown = document.substr(0, 60);
    auto whole = deserialize_app_settings(document);
    SizesLeftOut left_out;
    auto cut = deserialize_app_settings(document, left_out);
    ASSERT_EQ(cut.ok(), whole.ok()) << shown;
    if (!whole.ok()) {
      EXPECT_EQ(cut.error().to_string(), whole.error().to_string()) << shown;
      continue;
    }
    // The cut record never holds more than a record keeps.
    EXPECT_LE(cut->dictionary.size(), kMaxSettingsListEntries) << shown;
    EXPECT_LE(cut->snippets.size(), kMaxSettingsListEntries) << shown;
    EXPECT_LE(cut->per_app_modes.size(), kMaxSettingsListEntries) << shown;
    const std::vector<std::string> whole_notes = fit_settings_sizes(*whole);
    EXPECT_FALSE(whole_notes.empty()) << shown;
    EXPECT_EQ(fit_settings_sizes(*cut, left_out), whole_notes) << shown;
    EXPECT_EQ(*cut, *whole) << shown;
  }
}

}  // namespace
}  // namespace murmelo::settings
