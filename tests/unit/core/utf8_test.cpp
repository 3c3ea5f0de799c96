/*
 * Checks that the UTF-8 functions agree with one another on the same bytes. A table gives for each
 * input the repaired text and the offset of the first error, and one loop runs each row through
 * the repairing, validating and stepping functions and the quoted debug form. Further tests cover
 * cutting to a byte limit and the white space property.
 */
#include "core/utf8.h"

#include <string>

#include <gtest/gtest.h>

#include "core/text_escape.h"
#include "core/unicode.h"

namespace murmelo {
namespace {

// The UTF-8 bytes of U+FFFD, the replacement character.
constexpr char kFffd[] = "\xEF\xBF\xBD";

// Ill-formed input, read the way every part of the program reads it: one U+FFFD per maximal ill-formed
// subpart, and an error position at the byte where reading fails.
TEST(Utf8, IllFormedSequencesTable) {
  // `first_invalid` is where reading stops, which can lie inside a sequence: in E2 82 '(' it is 2,
  // the byte that should have continued the character, not 0 where the character began.
  // Well-formed text gives npos.
  struct Case {
    const char* name;
    std::string bytes;
    std::string lossy;
    size_t first_invalid;
  };
  const std::string npos_text;
  // A lead byte restricts what may follow it. E0 needs A0 to BF next, so in E0 80 AF it stands
  // alone as ill-formed, and 80 and AF follow as two more: three replacements, with the error at
  // 1. C0 can begin nothing, so its error is at 0.
  const Case cases[] = {
      {"well-formed, one to four bytes", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", std::string::npos},
      {"lone continuation byte", "a\x80z", std::string("a") + kFffd + "z", 1},
      {"byte that begins nothing", "\xFFz", std::string(kFffd) + "z", 0},
      {"overlong two-byte slash", "\xC0\xAF", std::string(kFffd) + kFffd, 0},
      {"overlong three-byte", "\xE0\x80\xAF", std::string(kFffd) + kFffd + kFffd, 1},
      {"overlong four-byte", "\xF0\x80\x80\xAF", std::string(kFffd) + kFffd + kFffd + kFffd, 1},
      {"surrogate D800", "\xED\xA0\x80", std::string(kFffd) + kFffd + kFffd, 1},
      {"surrogate DFFF", "x\xED\xBF\xBF", std::string("x") + kFffd + kFffd + kFffd, 2},
      {"above U+10FFFF", "\xF4\x90\x80\x80", std::string(kFffd) + kFffd + kFffd + kFffd, 1},
      {"cut off after one of three", "\xE2(", std::string(kFffd) + "(", 1},
      {"cut off after two of three", "\xE2\x82(", std::string(kFffd) + "(", 2},
      {"cut off after three of four", "\xF0\x9F\x98z", std::string(kFffd) + "z", 3},
      {"cut off by the end", "ab\xF0\x9F\x98", std::string("ab") + kFffd, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(core::utf8::lossy(c.bytes), c.lossy);
    EXPECT_EQ(core::utf8::first_invalid(c.bytes), c.first_invalid);
    EXPECT_EQ(core::utf8::is_valid(c.bytes), c.first_invalid == std::string::npos);
    // Forwards and backwards agree on the characters.
    std::string forwards;
    for (size_t i = 0; i < c.bytes.size();) {
      const core::utf8::Decoded d = core::utf8::next(c.bytes, i);
      // A length of zero would keep this loop from ending.
      ASSERT_GE(d.length, 1u);
      core::utf8::append(forwards, d.code_point);
      i += d.length;
    }
    EXPECT_EQ(forwards, c.lossy);
    if (c.first_invalid == std::string::npos) {
      std::string backwards;
      // Walking back yields the last character first, so each one is put in front. Only
      // well-formed rows are walked this way.
      for (size_t end = c.bytes.size(); end > 0;) {
        const core::utf8::Decoded d = core::utf8::previous(c.bytes, end);
        ASSERT_TRUE(d.valid);
        std::string one;
        core::utf8::append(one, d.code_point);
        backwards.insert(0, one);
        end -= d.length;
      }
      EXPECT_EQ(backwards, c.bytes);
    }
    // The debug form shows the same replacement characters.
    EXPECT_EQ(core::debug_quoted(c.bytes), "\"" + c.lossy + "\"");
  }
}

TEST(Utf8, CutsAtACharacterBoundary) {
  // "capture-" takes 8 bytes and three é take 6, which makes 14; a fourth would need 16.
  EXPECT_EQ(core::utf8::cut("capture-\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 15),
            "capture-\xC3\xA9\xC3\xA9\xC3\xA9");
  EXPECT_EQ(core::utf8::cut("short", 15), "short");
  // The emoji fills bytes 2 to 5, so a limit of 5 falls inside it and the cut moves back to 2.
  EXPECT_EQ(core::utf8::cut("ab\xF0\x9F\x98\x80", 5), "ab");
}

TEST(Utf8, WhiteSpaceIsTheUnicodeProperty) {
  for (const uint32_t cp : {0x09u, 0x0Au, 0x0Du, 0x20u, 0x85u, 0xA0u, 0x1680u, 0x2000u, 0x200Au, 0x2028u,
                            0x2029u, 0x202Fu, 0x205Fu, 0x3000u}) {
    EXPECT_TRUE(core::unicode::is_white_space(cp)) << std::hex << cp;
  }
  for (const uint32_t cp : {0x200Bu /* zero width space */, 0x180Eu /* Mongolian vowel separator */, 0xFEFFu,
                            0x61u, 0x00u, 0x1Cu}) {
    EXPECT_FALSE(core::unicode::is_white_space(cp)) << std::hex << cp;
  }
}

}  // namespace
}  // namespace murmelo
