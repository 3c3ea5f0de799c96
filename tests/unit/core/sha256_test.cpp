/*
 * Checks that SHA-256 fed in pieces, an empty one included, equals the digest of the joined text,
 * and pins the digest of empty input.
 */
#include "core/sha256.h"

#include <gtest/gtest.h>

namespace murmelo {
namespace {

TEST(Sha256, IncrementalDigestEqualsWholeDigest) {
  core::Sha256 split;
  split.update("a");
  split.update("");
  split.update("bc");
  EXPECT_EQ(split.finish_hex(), core::sha256_hex("abc"));
  EXPECT_EQ(core::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace murmelo
