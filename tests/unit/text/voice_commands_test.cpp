/*
 * Runs transcripts through voice_commands::apply, which carries out spoken commands for
 * punctuation, line breaks and deletions and tidies the spacing. It returns the resulting text, or
 * nullopt when a command discards the text or nothing is left of it.
 */
#include "text/voice_commands.h"

#include <gtest/gtest.h>

namespace murmelo::text {
namespace {

struct Case {
  const char* text;
  // Nothing left is nullopt too, not an empty string, so "" and "period" alone both expect it.
  std::optional<std::string> expected;  // nullopt: dropped
};

class VoiceCommands : public ::testing::TestWithParam<Case> {};

TEST_P(VoiceCommands, Apply) {
  EXPECT_EQ(voice_commands::apply(GetParam().text), GetParam().expected) << GetParam().text;
}

// "scratch that" counts only at the end of the text. A deletion also drops what follows it: "No
// delete last sentence and more" loses both "No" and "and more". A mark after a line break command
// is swallowed, so "NEW LINE. three" gives a break and "three".
INSTANTIATE_TEST_SUITE_P(
    Cases, VoiceCommands,
    ::testing::Values(Case{"buy milk scratch that", std::nullopt}, Case{"Scratch that.", std::nullopt},
                      Case{"please cancel   that ", std::nullopt}, Case{"FORGET THAT", std::nullopt},
                      Case{"scratch that and more", "scratch that and more"}, Case{"", std::nullopt},
                      Case{" ,. \t.", std::nullopt}, Case{"hello world delete last word", "hello"},
                      Case{"one delete the last word", std::nullopt},
                      Case{"First point. Second point delete last sentence", "First point"},
                      Case{"Really? Yes! No delete last sentence and more", "Really? Yes!"},
                      Case{"A sentence without end delete last sentence", std::nullopt},
                      Case{"what time is it question mark", "what time is it?"},
                      Case{"Dear Sam comma new paragraph thanks period", "Dear Sam,\n\nthanks"},
                      Case{"one new line two", "one\ntwo"},
                      Case{"one New Line two NEW LINE. three", "one\ntwo\nthree"},
                      Case{"hello   world", "hello world"}, Case{"a\t  b", "a\tb"},
                      Case{"a \t b\r\nc", "a b\nc"}, Case{"period", std::nullopt},
                      Case{"periodic commas", "periodic commas"}, Case{"yes period. no", "yes. no"},
                      // Each deletion acts once however often it is said.
                      Case{"a b c delete last word delete last word", "a b"}));

}  // namespace
}  // namespace murmelo::text
