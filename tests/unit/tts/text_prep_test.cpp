// Text preparation: the normalised, tagged form of a chunk and the tag language of a setting.
#include "tts/text_prep.h"

#include <gtest/gtest.h>

#include <string>

namespace murmelo::tts {
namespace {

// One row of the table. The input runs with language "en", and only the text between the tags is
// stored, because the loop adds the tags itself.
struct PrepCase {
  const char* name;
  std::string text;
  std::string expected;  // inside "<en>…</en>"
};

TEST(TextPrep, PreparesChunksStepByStep) {
  // Several rows fix the order of the steps. "a  , b" has two spaces before the comma and ends as
  // "a , b.": the spacing fix takes one space, and runs of spaces are joined only afterwards.
  // Joined first, they would leave "a, b.". The comparison is exact, so a composed é does not
  // match the expected e followed by U+0301.
  const PrepCase cases[] = {
      {"empty", "", ""},
      {"only space, emoji and removed symbols", " \u00A9 \U0001F600\\ \n", ""},
      {"plain text gains a full stop", "Hello world", "Hello world."},
      {"closing mark kept", "Hello world!", "Hello world!"},
      {"ellipsis decomposes to full stops", "Wait\u2026", "Wait..."},
      {"any script's letter gets a full stop", "\u4F60\u597D", "\u4F60\u597D."},
      {"ideographic full stop is closing", "\u4F60\u597D\u3002", "\u4F60\u597D\u3002"},
      {"corner bracket is closing", "\u300C\u4F60\u300D", "\u300C\u4F60\u300D"},
      {"curly double quotes become straight", "\u201CHi there\u201D", "\"Hi there\""},
      {"curly single quotes and the space before them", "He said \u2018hi\u2019", "He said'hi'"},
      {"only the last space before a comma goes", "a  , b", "a , b."},
      {"abbreviations spelled out", "e.g., this", "for example, this."},
      {"abbreviations are case-sensitive", "E.g., this", "E.g., this."},
      {"that is", "i.e., that", "that is, that."},
      {"at sign", "me@home", "me at home."},
      {"underscore, slash and hash become spaces", "a_b/c#d", "a b c d."},
      {"brackets, bar and arrows become spaces", "[a]|b\u2192c\u2190d", "a b c d."},
      {"dashes and grave accent", "a\u2013b\u2014c`d", "a-b-c'd."},
      {"non-breaking hyphen decomposes to hyphen", "a\u2011b", "a\u2010b."},
      {"acute accent becomes space and combining mark", "a\u00B4", "a \u0301."},
      {"full-width exclamation mark", "Hi\uFF01", "Hi!"},
      {"accented letter stays decomposed", "caf\u00E9", "cafe\u0301."},
      {"hearts and stars are emoji", "I \u2665 \u2661 \u2606 you", "I you."},
      {"variation selector and joiner stay", "a \u2764\uFE0F b \U0001F468\u200D\U0001F469 c",
       "a \uFE0F b \u200D c."},
      {"flags vanish", "go \U0001F1EB\U0001F1F7 now", "go now."},
      {"runs of double quotes become one", "say \"\"\"hi\"\"", "say \"hi\""},
      {"runs of single quotes become one", "it'''s", "it's."},
      {"every white space run becomes one space", "a\u00A0\u2003b\t\r\nc", "a b c."},
      {"spacing fixes before each mark", "a ! b ? c ; d : e .", "a! b? c; d: e."},
      {"copyright sign and backslash removed", "\u00A9 2024 a\\b", "2024 ab."},
  };
  for (const PrepCase& c : cases) {
    // A failed row does not stop the loop, so the case name is what tells the failing rows apart.
    EXPECT_EQ(preprocess_text(c.text, "en"), "<en>" + c.expected + "</en>") << c.name;
  }
}

TEST(TextPrep, WrapsInTheGivenLanguage) {
  // Decomposition applies to Hangul too: each of the two syllables splits into three jamo, and the
  // full stop follows the sixth.
  EXPECT_EQ(preprocess_text("\uC548\uB155", "ko"), "<ko>\u110B\u1161\u11AB\u1102\u1167\u11BC.</ko>");
  // Empty text gains no full stop, so the tags enclose nothing.
  EXPECT_EQ(preprocess_text("", "na"), "<na></na>");
}

TEST(TextPrep, LanguageCodeIsOneOfTheModelsOrNa) {
  // Space around the code, U+00A0 included, is dropped and case is ignored. A region suffix is not
  // cut off, so "en-US" gives "na" rather than "en". The dotted capital U+0130 must not fold to a
  // plain i, or the last row would come out as "it".
  const std::pair<const char*, const char*> cases[] = {
      {" KO ", "ko"}, {"ja", "ja"},       {"zh", "na"}, {"en-US", "na"}, {"pt_BR", "na"},
      {"", "na"},     {"\u00A0Ru\t", "ru"}, {"NA", "na"}, {"\u0130T", "na"}};
  for (const auto& [code, expected] : cases) EXPECT_EQ(tts_language_code(code), expected) << code;
  // The count includes the closing "na" entry.
  EXPECT_EQ(TTS_LANGUAGES.size(), 32u);
  EXPECT_EQ(TTS_LANGUAGES.back(), "na");
}

}  // namespace
}  // namespace murmelo::tts
