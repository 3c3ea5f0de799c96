/*
 * Checks character classes, trimming and compatibility decomposition on UTF-8 text. Trimming takes
 * a predicate over code points, and the class tests supply the predicates used elsewhere, so the
 * cases mix ASCII with multi-byte characters and bytes that form no character.
 */
#include "core/unicode.h"

#include <gtest/gtest.h>

namespace murmelo {
namespace {

TEST(Unicode, AlphanumericIsAlphabeticOrANumber) {
  struct Case {
    uint32_t cp;
    bool expected;
  };
  for (const Case c : {Case{'a', true}, Case{'Z', true}, Case{'7', true}, Case{0xE9, true} /* é */,
                       Case{0x0661, true} /* Arabic-Indic one */, Case{0x216B, true} /* Roman twelve, Nl */,
                       Case{0xBD, true} /* ½, No */, Case{0x4E2D, true}, Case{'_', false}, Case{'\'', false},
                       Case{'-', false}, Case{'*', false}, Case{'"', false}, Case{0x0301, false},
                       Case{0x1F600, false}, Case{' ', false}}) {
    EXPECT_EQ(core::unicode::is_alphanumeric(c.cp), c.expected) << std::hex << c.cp;
  }
}

TEST(Unicode, TrimsByPredicateAndStopsAtIllFormedBytes) {
  auto dot_or_space = [](uint32_t cp) { return cp == '.' || core::unicode::is_white_space(cp); };
  // The three bytes at the end are U+3000, the ideographic space, removed as one character.
  EXPECT_EQ(core::unicode::trim_if(" .a b.\xE3\x80\x80", dot_or_space), "a b");
  EXPECT_EQ(core::unicode::trim_end_if(" a. ", dot_or_space), " a");
  // 0xFF begins no character, so trimming halts there from both sides.
  EXPECT_EQ(core::unicode::trim_if(". \xFF. ", dot_or_space), "\xFF");
  // A no-break space in front and a paragraph separator, U+2029, behind.
  EXPECT_EQ(core::unicode::trim("\xC2\xA0 x \xE2\x80\xA9"), "x");
  EXPECT_EQ(core::unicode::trim(" \t\n"), "");
}

TEST(Unicode, NfkdDecomposesFullyWithoutRecomposing) {
  EXPECT_EQ(core::unicode::nfkd("caf\u00E9"), "cafe\u0301");
  EXPECT_EQ(core::unicode::nfkd("\uFF01\u2026"), "!...");
  EXPECT_EQ(core::unicode::nfkd("\uD55C"), "\u1112\u1161\u11AB");  // Hangul syllable into its jamo
  // The literal is split because the hex escape would otherwise take the b as one more digit.
  EXPECT_EQ(core::unicode::nfkd("a\xFF"
                                "b"),
            "a\uFFFDb");
}

}  // namespace
}  // namespace murmelo
