/*
 * Checks the guard that decides whether a model's reply may replace a chunk of the user's words,
 * and the splitter that makes those chunks. The guard compares lengths and surviving words and
 * looks for pieces of the prompt that were echoed; with a custom prompt it is more lenient. The
 * text helpers behind the comparison are tested on their own, mainly for Unicode, and the chunk
 * tests probe the size limits from both sides.
 */
#include "llm/guard.h"

#include <gtest/gtest.h>

namespace murmelo::llm {
namespace {

// check_candidate() returns no reason when it accepts. Turning both outcomes into text lets one
// table compare and print them.
std::string reason_of(std::string_view chunk, std::string_view cand, const LlmRequest& r, bool custom) {
  const auto reason = guard::check_candidate(chunk, cand, r, custom);
  return reason ? std::string(guard_reason_text(*reason)) : std::string("accepted");
}

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(Guard, Verdicts) {
  LlmRequest plain;
  LlmRequest spelled;
  // The prompt would list these as "Kubernetes, Anya", because anya repeats Anya apart from case.
  // The echo rows use that line.
  spelled.spelling_words = {"Kubernetes", "Anya", "anya"};
  struct Case {
    const char* name;
    std::string chunk;
    std::string candidate;
    const LlmRequest* request;
    bool custom;
    const char* expected;
  };
  const std::string ten = "abcdefghij";
  const std::string two_hundred = repeat("word ", 40);  // 200 characters
  // The length rows sit on both sides of a limit. From 10 characters, 20 more pass and 30 more are
  // inflated. Of 200 characters, 80 are too few without a custom prompt; with one they pass, and
  // 29, a ratio of 0.145, fall below 0.15. In the phrase row the words between charlie and hotel
  // are gone, so it is rejected although the words around the gap survive.
  const Case cases[] = {
      {"blank reply", "hello there", " \n\t", &plain, false, "empty"},
      {"blank for blank", "  ", "", &plain, true, "accepted"},
      {"echo of spelling line", "deploy it", "Kubernetes, Anya", &spelled, false, "scaffold-echo"},
      {"echo present in chunk", "Kubernetes, Anya rocks", "Kubernetes, Anya", &spelled, false, "accepted"},
      {"short reply never echo", "deploy it", "Anya", &spelled, false, "accepted"},
      {"difference 20 goes to words", ten, ten + repeat("x", 20), &plain, false, "accepted"},
      {"difference 30 inflated", ten, ten + repeat("x", 30), &plain, false, "inflated"},
      {"ratio 0.4 collapsed", two_hundred, repeat("w", 80), &plain, false, "collapsed"},
      {"custom accepts 0.4", two_hundred, repeat("w", 80), &plain, true, "accepted"},
      {"custom collapses below 0.15", two_hundred, repeat("w", 29), &plain, true, "collapsed"},
      {"custom never inflated", ten, repeat("x", 400), &plain, true, "accepted"},
      {"coverage 2/3", "Meeting tomorrow morning", "The meeting is tomorrow.", &plain, false, "accepted"},
      {"no word survives", "Meeting tomorrow morning", "See you later.", &plain, false, "content-loss"},
      {"fillers only", "um so like yeah ok", "Whatever!", &plain, false, "accepted"},
      {"phrase dropped", "alpha bravo charlie delta echos foxtrot golf hotel india",
       "alpha bravo charlie foxy golfing hotel india lima", &plain, false, "phrase-dropped"},
      {"apostrophe kept in word", "don't worry about tomorrow", "dont worry about tomorrow", &plain, false,
       "accepted"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reason_of(c.chunk, c.candidate, *c.request, c.custom), c.expected) << c.name;
  }
}

TEST(Guard, ContentWords) {
  // Words are lower-cased, an ASCII apostrophe is dropped and a hyphen separates. "it's",
  // "actually" and "WELL" leave nothing behind.
  EXPECT_EQ(cleanup::word_list("Don't STOP, café-naïve 1234 it's actually WELL"),
            (std::vector<std::string>{"dont", "stop", "café", "naïve", "1234"}));
  // The typographic apostrophe is not dropped like the ASCII one: no "dont" comes out, and nothing
  // else either.
  EXPECT_TRUE(cleanup::word_list("don\xE2\x80\x99t").empty());
  EXPECT_EQ(cleanup::word_list("ÉCOLE école"), (std::vector<std::string>{"école", "école"}));
}

TEST(Guard, Normalize) {
  // The em space near the end counts as white space too, so each run of blanks becomes one space
  // and the ends are trimmed.
  EXPECT_EQ(cleanup::normalize_for_compare("  Hello\t\n WORLD  \xE2\x80\x83 Ok. "), "hello world ok.");
  EXPECT_EQ(cleanup::normalize_for_compare(" \n "), "");
  // This one letter becomes two code points in lower case, an i and a combining dot, so the result
  // can be longer than the input.
  EXPECT_EQ(cleanup::normalize_for_compare("İ"), "i\xCC\x87");
}

TEST(Chunker, Splits) {
  const std::string s150 = repeat("a", 149) + ".";
  const std::string four = s150 + " " + s150 + " " + s150 + " " + s150;
  const auto chunks = guard::split_for_llm(four);
  // Two sentences with their space make 301 characters; a third would bring the chunk to 452, over
  // the limit of 400.
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], s150 + " " + s150);

  // 900 characters without sentence ends: two pieces at white space, each its own chunk (over 400).
  const std::string words900 = repeat("abcd ", 179) + "abcde";
  ASSERT_EQ(char_count(words900), 900u);
  // The cut is at the last blank within 700 characters. 140 words of four letters, each with its
  // blank, make exactly 700, and the blank at the cut is dropped, which leaves 699.
  const auto cut = guard::split_for_llm(words900);
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_LE(char_count(cut[0]), 700u);
  EXPECT_EQ(char_count(cut[0]), 699u);

  // 500 characters, no punctuation: one chunk of 500.
  const auto one = guard::split_for_llm(repeat("b", 500));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].size(), 500u);

  // A single word over 700 characters is not cut.
  EXPECT_EQ(guard::split_for_llm(repeat("c", 800)).size(), 1u);

  // Sentence ends include the line feed and the ellipsis; no abbreviation rule.
  EXPECT_EQ(guard::split_for_llm("It costs 3.5 now\nok\xE2\x80\xA6 fine"),
            (std::vector<std::string>{"It costs 3. 5 now ok\xE2\x80\xA6 fine"}));
  // Empty text gives no chunk, not one empty chunk.
  EXPECT_TRUE(guard::split_for_llm("").empty());
}

TEST(Chunker, PackingBoundaryIs399PlusSpace) {
  const std::string a = repeat("a", 199) + ".";  // 200
  const std::string b = repeat("b", 198) + ".";  // 199: 200 + 199 = 399 fits with its space
  const std::string c = repeat("c", 199) + ".";  // 200: would need 401
  // The texts are joined without a blank and the full stop separates them. Packing adds a space,
  // so 200 + 1 + 199 is exactly 400.
  EXPECT_EQ(guard::split_for_llm(a + b).size(), 1u);
  EXPECT_EQ(guard::split_for_llm(a + c).size(), 2u);
}

}  // namespace
}  // namespace murmelo::llm
