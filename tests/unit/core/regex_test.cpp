/*
 * Compiles small patterns and checks what they match, how replacements are built, and how a bad
 * pattern is reported. Two tables drive parameterised suites, one for matching and one for
 * replacement templates, and the plain tests below cover empty matches, ill-formed bytes, searches
 * from an offset and build errors. Apart from the build-error test, patterns go through one local
 * helper that unwraps the compile result. Non-ASCII text is spelled as UTF-8 byte escapes, so the
 * expected results are exact byte strings.
 */
#include "core/regex.h"

#include <gtest/gtest.h>

namespace murmelo {
namespace {

core::Regex compile(std::string_view pattern, bool caseless = false) {
  // EXPECT is used because ASSERT needs a function that returns void; the pattern is printed so
  // that a failing table row can be told apart.
  auto re = core::Regex::compile(pattern, {.case_insensitive = caseless});
  EXPECT_TRUE(re.ok()) << pattern;
  return std::move(re).value();
}

struct MatchCase {
  const char* pattern;
  const char* text;
  bool caseless;
  // True when the pattern is found anywhere in the text, not only when it covers the whole of it:
  // "a$" matches "ba".
  bool matches;
};

class RegexMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(RegexMatch, FollowsUnicodeDefinitions) {
  const MatchCase& c = GetParam();
  EXPECT_EQ(compile(c.pattern, c.caseless).is_match(c.text), c.matches) << c.pattern << " on " << c.text;
}

// Some literals are split in two because a hex escape takes in every hex digit that follows:
// without the split, the byte 8D followed by the letter c would be read as one escape, 8DC. Keep
// the split when a row is changed and the next letter is a to f.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegexMatch,
    ::testing::Values(
        // A combining mark continues a word, so there is no boundary between "e" and U+0301.
        MatchCase{R"(\bcafe\b)", "un cafe\xCC\x81 noir", false, false},
        MatchCase{"\\bcafe\xCC\x81\\b", "un cafe\xCC\x81 noir", false, true},
        MatchCase{"\\bcafe\xCC\x81\\b", "cafe\xCC\x81s", false, false},
        // Joiners and connector punctuation are word characters too.
        MatchCase{R"(\bab\b)",
                  "ab\xE2\x80\x8D"
                  "c",
                  false, false},
        MatchCase{R"(\bab\b)", "ab_c", false, false}, MatchCase{R"(\bab\b)", "(ab)", false, true},
        MatchCase{R"(\Bb)", "ab", false, true},
        // Simple case folding: the Kelvin sign and capital sharp s fold, "ss" does not.
        MatchCase{"k", "\xE2\x84\xAA", true, true},
        MatchCase{"stra\xC3\x9F"
                  "e",
                  "STRA\xE1\xBA\x9E"
                  "E",
                  true, true},
        MatchCase{"strasse",
                  "stra\xC3\x9F"
                  "e",
                  true, false},
        MatchCase{"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9", true, true},
        MatchCase{"abc", "ABC", false, false}, MatchCase{"(?i)abc", "ABC", false, true},
        // \s is exactly White_Space: ideographic space and NEL yes, zero-width space no.
        MatchCase{R"(a\sb)",
                  "a\xE3\x80\x80"
                  "b",
                  false, true},
        MatchCase{R"(a\sb)",
                  "a\xC2\x85"
                  "b",
                  false, true},
        MatchCase{R"(a\sb)",
                  "a\xE2\x80\x8B"
                  "b",
                  false, false},
        MatchCase{R"(a[\s,]b)",
                  "a\xE2\x80\xA8"
                  "b",
                  false, true},
        // "$" is the end of the text only, not before a final line feed.
        MatchCase{"a$", "a\n", false, false}, MatchCase{"a$", "ba", false, true},
        // An escaped backslash before "b" is a literal backslash and "b".
        MatchCase{R"(x\\b)", "x\\b", false, true}));

struct ReplaceCase {
  const char* pattern;
  const char* text;
  const char* replacement;
  // The whole text after each match has been replaced, including the parts that did not match.
  const char* expected;
};

class RegexTemplate : public ::testing::TestWithParam<ReplaceCase> {};

TEST_P(RegexTemplate, ExpandsGroupReferences) {
  const ReplaceCase& c = GetParam();
  EXPECT_EQ(compile(c.pattern).replace_all_template(c.text, c.replacement), c.expected) << c.replacement;
}

// A reference to a group that does not exist expands to nothing, so "costs $5" leaves two spaces
// before "end". Without braces the longest name is taken: "$1a" asks for a group called 1a and
// gives nothing, while "${1}a" gives "ta". "${+0}" and "$00" both mean group 0, the whole match. A
// dollar sign that starts no reference, or a brace left open, stays as written. A group that took
// no part, such as $1 when only (b) matched, is also empty.
INSTANTIATE_TEST_SUITE_P(Cases, RegexTemplate,
                         ::testing::Values(ReplaceCase{"teh", "teh end", "$$", "$ end"},
                                           ReplaceCase{"teh", "teh end", "${0}!", "teh! end"},
                                           ReplaceCase{"teh", "teh end", "$0!", "teh! end"},
                                           ReplaceCase{"teh", "teh end", "costs $5", "costs  end"},
                                           ReplaceCase{"(t)eh", "teh", "$1a|${1}a", "|ta"},
                                           ReplaceCase{"(?<w>t)eh", "teh", "$w-${w}-$nope", "t-t-"},
                                           ReplaceCase{"teh", "teh", "a $ b $", "a $ b $"},
                                           ReplaceCase{"teh", "teh", "${0", "${0"},
                                           ReplaceCase{"teh", "teh", "${+0}", "teh"},
                                           ReplaceCase{"(a)|(b)", "b", "[$1]", "[]"},
                                           ReplaceCase{"x", "xx", "$00", "xx"}));

TEST(Regex, ReplacesLeftmostFirstWithoutRepeatingAnEmptyMatch) {
  // The empty match at 0 gives the first dash, b is copied, and "aaa" gives the second. The empty
  // match at the end touches the one just replaced, so it is skipped; otherwise the result would
  // be "-b--".
  EXPECT_EQ(compile("a*").replace_all_literal("baaa", "-"), "-b-");
  // An empty pattern matches between characters, not between bytes, so no bar lands inside the
  // two-byte letter.
  EXPECT_EQ(compile("").replace_all_literal("\xC3\xA9"
                                            "a",
                                            "|"),
            "|\xC3\xA9|a|");
  // Matches do not overlap: bytes 0-2 and 2-4 are replaced and the fifth letter is left over.
  EXPECT_EQ(compile("aa").replace_all_literal("aaaaa", "b"), "bba");
}

TEST(Regex, LeavesIllFormedBytesAloneAndStillMatchesAroundThem) {
  // FF can't occur in UTF-8 and the final C3 lacks its second byte. Both are copied through
  // unchanged, and the letters around them are still replaced without regard to case.
  EXPECT_EQ(compile("a", true).replace_all_literal("A\xFF"
                                                   "a\xC3",
                                                   "x"),
            "x\xFF"
            "x\xC3");
}

TEST(Regex, FindSeesTextBeforeTheStartForBoundaries) {
  const core::Regex re = compile(R"(\bb)");
  // The search starts at b, but the a before it still counts as context, so there is no word
  // boundary at 1. Searching a cut-off copy "b" instead would find one.
  EXPECT_FALSE(re.find("ab", 1).has_value());
  auto m = compile("(x)(y)?").find("zx");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->start(), 1u);
  EXPECT_EQ(m->group(1), "x");
  // An optional group that took no part is reported as absent, which differs from a group that
  // matched an empty string.
  EXPECT_FALSE(m->group(2).has_value());
}

TEST(Regex, ReportsTheEnginesBuildError) {
  auto bad = core::Regex::compile("(unclosed");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "missing closing parenthesis");
  // This pattern is well formed and fails only for its size, so the error comes from a limit and
  // not from the syntax.
  auto huge = core::Regex::compile(std::string(100'000, 'a'));
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().to_string(), "regular expression is too large");
}

}  // namespace
}  // namespace murmelo
