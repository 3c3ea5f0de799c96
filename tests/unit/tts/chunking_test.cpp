// Chunking: paragraphs, sentences, packing up to the byte limit, and the short first chunk of a plan.
#include "tts/chunking.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace murmelo::tts {
namespace {

using Chunks = std::vector<std::string>;

// A sentence of exactly `bytes` bytes without spaces, ending in a full stop.
std::string sentence(size_t bytes, char fill = 'x') { return std::string(bytes - 1, fill) + "."; }

// Words of four letters separated by single spaces, `bytes` long in all.
std::string words(size_t bytes) {
  // The loop adds a word or a space in turn and may run past `bytes`: for 6 it builds "abcd abcd",
  // which the resize cuts to "abcd a". `bytes` must be at least 1, as back() needs a character.
  std::string out;
  while (out.size() < bytes) out += out.empty() || out.back() == ' ' ? "abcd" : " ";
  out.resize(bytes);
  // White space at the end of a text is trimmed by the chunker, so a final space would spoil the
  // comparison with the joined chunks. words(400) is 80 groups of five bytes, so its last word
  // becomes "abcdz".
  if (out.back() == ' ') out.back() = 'z';
  return out;
}

std::string join(const Chunks& chunks) {
  std::string out;
  for (const std::string& c : chunks) out += (out.empty() ? "" : " ") + c;
  return out;
}

TEST(Chunking, ParagraphsAndShortTexts) {
  const struct {
    const char* name;
    std::string text;
    Chunks expected;
  } cases[] = {
      {"empty", "", {}},
      {"white space only", " \n\t\u3000 ", {}},
      {"short paragraph of many sentences", "One. Two! Three?", {"One. Two! Three?"}},
      {"blank line separates paragraphs", "First.\n\nSecond.", {"First.", "Second."}},
      {"single line break does not", "First.\nSecond.", {"First.\nSecond."}},
      {"blank line of spaces", "First.\n   \nSecond.", {"First.", "Second."}},
      {"blank line with carriage returns", "First.\r\n\r\nSecond.", {"First.", "Second."}},
      {"empty paragraphs skipped", "\n\nA\n\n\n\n  \n\nB\n\n", {"A", "B"}},
  };
  for (const auto& c : cases) EXPECT_EQ(chunk_text(c.text, MAX_CHUNK_BYTES), c.expected) << c.name;
  EXPECT_TRUE(plan_chunks("  \n ", "en").empty());
}

TEST(Chunking, SentenceEndsSkipAbbreviations) {
  const struct {
    std::string paragraph;
    Chunks expected;
  } cases[] = {
      {"Dr. Smith arrived. He sat down.", {"Dr. Smith arrived. ", "He sat down."}},
      {"the devs. They left.", {"the devs. They left."}},
      {"Really? Yes! Fine.", {"Really? ", "Yes! ", "Fine."}},
      {"Pi is 3.14 today. Ok", {"Pi is 3.14 today. ", "Ok"}},
      {"Ask Ph.D. holders, e.g. Ann.", {"Ask Ph.D. holders, e.g. Ann."}},
      {"\u4F60\u597D\u3002 \u518D\u89C1\uFF01 \u5417\uFF1F x", {"\u4F60\u597D\u3002 \u518D\u89C1\uFF01 \u5417\uFF1F x"}},
      {"End.  \n Next", {"End.  \n ", "Next"}},
      {"no end at all", {"no end at all"}},
  };
  // The white space after a sentence end stays with the sentence before it, so the parts put
  // together give the paragraph back byte for byte.
  for (const auto& c : cases) EXPECT_EQ(split_sentences(c.paragraph), c.expected) << c.paragraph;
}

TEST(Chunking, PacksSentencesUpToTheLimit) {
  // 150 + 1 + 149 fits 300 exactly; 150 + 1 + 150 does not.
  const Chunks fits = chunk_text(sentence(150) + " " + sentence(149) + " " + sentence(10, 'y'), 300);
  // The third sentence opens a new chunk, since 300 + 1 + 10 passes the limit.
  EXPECT_EQ(fits, (Chunks{sentence(150) + " " + sentence(149), sentence(10, 'y')}));
  const Chunks split = chunk_text(sentence(150) + " " + sentence(150) + " " + sentence(10, 'y'), 300);
  // Packing starts afresh after a cut, so the last sentence joins the second: 150 + 1 + 10 = 161.
  EXPECT_EQ(split, (Chunks{sentence(150), sentence(150) + " " + sentence(10, 'y')}));
}

TEST(Chunking, OverLongSentencesGoByCommasThenWords) {
  const std::string long_words = words(400);
  const Chunks by_words = chunk_text(long_words, 300);
  ASSERT_EQ(by_words.size(), 2u);
  for (const std::string& c : by_words) EXPECT_LE(c.size(), 300u);
  // This holds only if the cut fell on a space and dropped just that one. Sixty words take 299
  // bytes and one more would make 304.
  EXPECT_EQ(join(by_words), long_words);

  // The limit gives way where there is nowhere to cut: a single word of 400 bytes comes back
  // whole.
  EXPECT_EQ(chunk_text(std::string(400, 'q'), 300), (Chunks{std::string(400, 'q')}));

  // Comma parts keep their commas and are packed; an over-long sentence never shares a chunk with its
  // neighbours.
  const std::string a = std::string(200, 'a') + ",";
  const std::string b = std::string(90, 'b') + ",";
  const std::string c = std::string(50, 'c') + ".";
  const std::string text = sentence(20, 's') + " " + a + " " + b + " " + c + " " + sentence(20, 't');
  // a, b and c are 201, 91 and 51 bytes. a and b with a space make 293, and c would bring that to
  // 345. c and the last sentence would fit together in 72 bytes but stay apart.
  EXPECT_EQ(chunk_text(text, 300), (Chunks{sentence(20, 's'), a + " " + b, c, sentence(20, 't')}));

  // A trailing comma leaves no empty part behind.
  EXPECT_EQ(chunk_text(std::string(310, 'r') + ",", 300), (Chunks{std::string(310, 'r') + ","}));
}

TEST(Chunking, KoreanLimitsCountBytes) {
  std::string korean;
  for (int i = 0; i < 20; ++i) korean += "\uAC00\uB098\uB2E4 ";  // 10 bytes a group
  // Twenty groups are 80 characters but 200 bytes, and the limit is held against the bytes.
  const Chunks chunks = chunk_text(korean, MAX_CHUNK_BYTES_KO_JA);
  ASSERT_EQ(chunks.size(), 2u);
  for (const std::string& c : chunks) EXPECT_LE(c.size(), MAX_CHUNK_BYTES_KO_JA);

  const Chunks plan = plan_chunks(korean, "ko");
  ASSERT_GE(plan.size(), 2u);
  EXPECT_LE(plan.front().size(), FIRST_CHUNK_BYTES_KO_JA);
  // The same text planned as English gets a longer first chunk, so the language code picks the
  // limit.
  EXPECT_GT(plan_chunks(korean, "en").front().size(), FIRST_CHUNK_BYTES_KO_JA);
}

TEST(Chunking, PlanShortensOnlyTheFirstChunk) {
  std::string paragraph;
  for (int i = 0; i < 5; ++i) paragraph += (i ? " " : "") + sentence(39, static_cast<char>('a' + i));
  ASSERT_EQ(paragraph.size(), 199u);
  const std::string second = "Second paragraph.";
  const Chunks plan = plan_chunks(paragraph + "\n\n" + second, "en");
  ASSERT_EQ(plan.size(), 3u);
  EXPECT_EQ(plan[0], sentence(39, 'a'));  // 39 + 1 + 39 would pass 75
  // The cut drops one space, and the other four sentences share a chunk of 4 * 39 + 3 = 159 bytes
  // under the ordinary limit.
  EXPECT_EQ(plan[0] + " " + plan[1], paragraph);
  EXPECT_EQ(plan[2], second);

  const std::string word(90, 'w');
  // A 90-byte word passes the short first limit but has no space to cut at, so it stays whole and
  // the tail moves on without its leading space.
  EXPECT_EQ(plan_chunks(word + " tail.", "en"), (Chunks{word, "tail."}));
  EXPECT_EQ(plan_chunks(word, "en"), (Chunks{word}));
}

}  // namespace
}  // namespace murmelo::tts
