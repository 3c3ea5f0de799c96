/*
 * Converts floating-point inputs with core::saturating_cast and compares the results, first
 * through one table read for int16_t and uint32_t, then at the edges of wider integers.
 */
#include "core/numeric.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>

namespace murmelo {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(SaturatingCast, TruncatesTowardZeroAndClampsToTheRange) {
  struct Case {
    float in;
    int64_t as_i16;
    uint64_t as_u32;
  };
  // 32767.9 truncates to 32767 and needs no clamp, while 32768 is the first row past int16_t and
  // still fits uint32_t. 4294967296 is 2^32, one past UINT32_MAX. NaN lies on neither side of a
  // range, so it gives 0.
  for (const Case& c : {
           Case{2.9f, 2, 2},
           Case{-2.9f, -2, 0},
           Case{-0.5f, 0, 0},
           Case{32767.9f, 32767, 32767},
           Case{32768.0f, 32767, 32768},
           Case{-32768.0f, -32768, 0},
           Case{-40000.0f, -32768, 0},
           Case{4294967296.0f, 32767, UINT32_MAX},
           Case{1e30f, 32767, UINT32_MAX},
           Case{kInf, 32767, UINT32_MAX},
           Case{-kInf, -32768, 0},
           Case{kNaN, 0, 0},
       }) {
    EXPECT_EQ(core::saturating_cast<int16_t>(c.in), c.as_i16) << c.in;
    EXPECT_EQ(core::saturating_cast<uint32_t>(c.in), c.as_u32) << c.in;
  }
  EXPECT_EQ(core::saturating_cast<size_t>(1e30f), std::numeric_limits<size_t>::max());
  EXPECT_EQ(core::saturating_cast<int64_t>(-1e30), std::numeric_limits<int64_t>::min());
  // This is 2^31 - 128, the largest float below 2^31, so it must come through unclamped.
  EXPECT_EQ(core::saturating_cast<int32_t>(2147483520.0f), 2147483520);
}

}  // namespace
}  // namespace murmelo
