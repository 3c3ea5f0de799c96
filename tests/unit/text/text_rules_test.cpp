/*
 * Builds replacement rules from user entries and runs them over sample texts, comparing the whole
 * output. Dictionary entries and snippets both become TextRules but differ in use: dictionary
 * rules can match inside words and understand "$" references, while snippet triggers stand apart
 * from other words and their expansions are copied literally. Tables hold the single examples, and
 * one exhaustive test compares whole-word matching with a plain regular expression.
 */
#include <gtest/gtest.h>

#include "core/regex.h"
#include "text/dictionary.h"
#include "text/snippets.h"

namespace murmelo::text {
namespace {

// Entries are {pattern, replacement, whole word}. With the last flag false the pattern also
// matches inside longer words.
TextRules dictionary_of(std::vector<settings::DictionaryEntry> entries) {
  auto rules = dictionary::build_dictionary(entries);
  EXPECT_TRUE(rules.ok());
  return std::move(rules).value();
}

// Entries are {trigger, expansion}; there is no whole-word flag, since a snippet does not expand
// inside a word.
TextRules snippets_of(std::vector<settings::Snippet> entries) {
  auto rules = snippets::build_snippets(entries);
  EXPECT_TRUE(rules.ok());
  return std::move(rules).value();
}

TEST(TextRules, EscapesTheEighteenMetacharactersAndNothingElse) {
  // The input holds eighteen characters and the output puts one backslash before each, thirty-six
  // in all. Doubled backslashes here are C++ spelling.
  EXPECT_EQ(escape_literal("\\.+*?()|[]{}^$#&-~"), "\\\\\\.\\+\\*\\?\\(\\)\\|\\[\\]\\{\\}\\^\\$\\#\\&\\-\\~");
  // Escaping leaves other punctuation, spaces and the bytes of a two-byte UTF-8 letter as they
  // are.
  EXPECT_EQ(escape_literal("a b/\"'%_<>=!,;:@`\xC3\xA9"), "a b/\"'%_<>=!,;:@`\xC3\xA9");
  // Every metacharacter, alone and in company, matches only itself.
  for (const char c : std::string_view("\\.+*?()|[]{}^$#&-~")) {
    // For "." the pattern is "x..", and the text is "ab x.. xyz x.". Unescaped it would also match
    // "xyz"; escaped it matches the one literal place, and the lone "x." at the end stays because
    // it is one character short.
    const std::string pattern = std::string("x") + c + c;
    const TextRules rules = dictionary_of({{pattern, "<hit>", false}});
    ASSERT_EQ(rules.size(), 1u) << pattern;
    EXPECT_EQ(dictionary::apply(rules, "ab " + pattern + " xyz x" + c), "ab <hit> xyz x" + std::string(1, c))
        << pattern;
  }
}

struct DictionaryCase {
  std::vector<settings::DictionaryEntry> entries;
  const char* text;
  const char* expected;
};

class Dictionary : public ::testing::TestWithParam<DictionaryCase> {};

TEST_P(Dictionary, Applies) {
  // Rules run in the order of the entries, each over the output of the one before: "a" becomes "b"
  // by the first rule and "c" by the second.
  const DictionaryCase& c = GetParam();
  EXPECT_EQ(dictionary::apply(dictionary_of(c.entries), c.text), c.expected);
}

// In replacements "$$" gives "$", "${0}" gives the matched text, and a group that does not exist
// gives nothing, so "costs $5" ends after the space. In the last case the double space first
// shrinks to one, giving "one two"; then "one" becomes " One ", whose trailing space joins the
// remaining one, giving " One  two".
INSTANTIATE_TEST_SUITE_P(
    Cases, Dictionary,
    ::testing::Values(
        DictionaryCase{{{"teh", "the", false}}, "teh tehran", "the theran"},
        DictionaryCase{{{"teh", "the", true}}, "teh tehran Teh TEH", "the tehran the the"},
        // Between "+" and a space there is no word boundary.
        DictionaryCase{{{"A+", "A plus", true}}, "grade A+ today", "grade A+ today"},
        DictionaryCase{{{"A+", "A plus", true}}, "grade A+x", "grade A plusx"},
        // A combining mark belongs to the word before it.
        DictionaryCase{{{"cafe", "coffee", true}}, "cafe cafe\xCC\x81", "coffee cafe\xCC\x81"},
        DictionaryCase{{{"\xC3\xA9t\xC3\xA9", "summer", true}}, "\xC3\x89T\xC3\x89!", "summer!"},
        DictionaryCase{{{"kilo", "k", false}}, "\xE2\x84\xAAILO", "k"},
        DictionaryCase{{{"teh", "$$", false}}, "teh", "$"},
        DictionaryCase{{{"teh", "${0}!", false}}, "Teh", "Teh!"},
        DictionaryCase{{{"teh", "costs $5", false}}, "teh", "costs "},
        DictionaryCase{{{"a", "b", false}, {"b", "c", false}}, "a", "c"},
        // Empty patterns make no rule; patterns are not trimmed; replacements are copied as they are.
        DictionaryCase{
            {{"", "x", false}, {"  ", " ", false}, {"one", " One ", true}}, "one  two", " One  two"}));

// A whole-word rule finds exactly what the pattern between two word boundaries finds, whatever its first and
// last characters and whatever stands around it: letters, digits and "_" (word characters), marks and
// spaces, letters outside ASCII, and the letters that match "k" and "s" when case is ignored.
TEST(TextRules, AWholeWordRuleMatchesWhereTheWordBoundariesDo) {
  // The letter after the accented one is written \x61 because a plain "a" is a hex digit and would
  // be read as part of the escape before it.
  const std::string_view patterns[] = {"teh",
                                       "Ok",
                                       "2nd",
                                       "_id",
                                       "v1_",
                                       "A+",
                                       "+1",
                                       "-x-",
                                       "a b",
                                       ".",
                                       "k",
                                       "s",
                                       "\xC3\xA9t\xC3\xA9",
                                       "caf\xC3\xA9",
                                       "\xC3\xA9\x61",
                                       "ks"};
  // The empty neighbour puts the word at the very start or end of the text, where a boundary
  // depends on the word's own outer character.
  const std::string_view neighbours[] = {"",
                                         "a",
                                         "Z",
                                         "7",
                                         "_",
                                         " ",
                                         "+",
                                         "-",
                                         ".",
                                         "\xCC\x81",
                                         "\xC3\xA9",
                                         "\xE2\x84\xAA",
                                         "\xC5\xBF",
                                         "\xE2\x80\x8D",
                                         "\xE3\x80\x80"};
  // Sixteen patterns in three spellings between fifteen neighbours on either side make 10,800
  // texts, so the rules and the reference are built once per pattern, outside the inner loops.
  for (const std::string_view pattern : patterns) {
    const TextRules rules = dictionary_of({{std::string(pattern), "<hit>", true}});
    // The reference states the rule in its plainest form. For "A+" it matches in "A+a", where "+"
    // meets a letter, but not in "A+" followed by a space or the end of the text.
    auto reference =
        core::Regex::compile("\\b" + escape_literal(pattern) + "\\b", {.case_insensitive = true});
    ASSERT_TRUE(reference.ok()) << pattern;
    // The pattern as written, in capitals, and with the Kelvin sign for "k" and the long s for "s".
    std::string upper;
    std::string odd;
    for (const char c : pattern) {
      // Only ASCII letters are raised; bytes of longer UTF-8 characters fall outside a..z and pass
      // through whole. For "ks" this gives "KS", and the odd spelling replaces both letters.
      upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
      odd += c == 'k' ? "\xE2\x84\xAA" : c == 's' ? "\xC5\xBF" : std::string(1, c);
    }
    for (const std::string_view before : neighbours) {
      for (const std::string_view after : neighbours) {
        for (const std::string& word : {std::string(pattern), upper, odd}) {
          const std::string text = std::string(before) + word + std::string(after);
          // "<hit>" has no "$", so the dictionary's expanding replacement and the reference's
          // literal one write the same text, and a difference can only come from where they match.
          EXPECT_EQ(dictionary::apply(rules, text), reference->replace_all_literal(text, "<hit>"))
              << "pattern " << pattern << " in " << text;
        }
      }
    }
  }
}

TEST(TextRules, SkipsEmptyEntriesOnly) {
  // A pattern of one space is a rule, and so is an entry with an empty replacement, which deletes
  // what it matches. That leaves two of the three.
  EXPECT_EQ(dictionary_of({{"", "x", true}, {" ", "y", true}, {"a", "", true}}).size(), 2u);
  // Triggers are trimmed first, so one made of blanks counts as empty and is skipped, unlike a
  // blank dictionary pattern.
  EXPECT_EQ(snippets_of({{"", "x"}, {" \t ", "y"}, {"brb", "be right back"}}).size(), 1u);
}

struct SnippetCase {
  const char* text;
  const char* expected;
};

class Snippets : public ::testing::TestWithParam<SnippetCase> {};

TEST_P(Snippets, KeepTheCharactersAroundTheTrigger) {
  // The blanks around " brb " are trimmed away, and the "$5" and "${0}" of the second entry have
  // to come out as written.
  const TextRules rules = snippets_of({{" brb ", "be right back"}, {"sig", "Cost: $5 ${0}"}});
  EXPECT_EQ(snippets::expand(rules, GetParam().text), GetParam().expected);
}

// A match takes in the characters next to the trigger and puts them back. In "brb brb" the first
// match uses up the single space, so the second trigger has none before it and stays; with two
// spaces both expand. The literal before "brb!" is split because "b" would otherwise continue the
// hex escape.
INSTANTIATE_TEST_SUITE_P(Cases, Snippets,
                         ::testing::Values(SnippetCase{"ok brb.", "ok be right back."},
                                           SnippetCase{"BRB", "be right back"}, SnippetCase{"brbx", "brbx"},
                                           SnippetCase{"xbrb", "xbrb"},
                                           SnippetCase{"brb brb", "be right back brb"},
                                           SnippetCase{"brb  brb", "be right back  be right back"},
                                           SnippetCase{"ok\nbrb, bye", "ok\nbe right back, bye"},
                                           SnippetCase{"ok\xE3\x80\x80"
                                                       "brb!",
                                                       "ok\xE3\x80\x80"
                                                       "be right back!"},
                                           SnippetCase{"sig", "Cost: $5 ${0}"}));

TEST(TextRules, ATrailingMarkOfTheTriggerItselfIsKeptAtTheEnd) {
  // The replacement has no "!", yet the result does: the mark is set aside from the trigger and
  // written after the expansion.
  EXPECT_EQ(snippets::expand(snippets_of({{"thx!", "thank you"}}), "ok thx!"), "ok thank you!");
}

TEST(TextRules, APatternTheEngineRefusesFailsTheWholeBuild) {
  const std::string huge(100'000, 'a');
  // The valid first entry does not save the build: no partial set of rules is returned, so one
  // oversized pattern costs the caller all of them.
  auto dictionary = dictionary::build_dictionary({{"ok", "fine", true}, {huge, "x", false}});
  ASSERT_FALSE(dictionary.ok());
  EXPECT_EQ(dictionary.error().to_string(), "regular expression is too large");
  EXPECT_FALSE(snippets::build_snippets({{"ok", "fine"}, {huge, "x"}}).ok());
}

}  // namespace
}  // namespace murmelo::text
