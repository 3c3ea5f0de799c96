// Saturating conversion and addition: the rules the system's arithmetic relies on.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>

namespace murmelo::core {

// Truncates toward zero; NaN gives 0 and values beyond the target's range give its nearest bound. A plain
// static_cast is undefined for those inputs.
template <std::integral To, std::floating_point From>
To saturating_cast(From value) {
  using Limits = std::numeric_limits<To>;
  if (std::isnan(value)) return 0;
  // 2^digits is one past the largest value and, negated, the smallest of a signed type; both are exact
  // powers of two in any floating-point type.
  const From upper = std::ldexp(From{1}, Limits::digits);
  if (value >= upper) return Limits::max();
  if constexpr (Limits::is_signed) {
    if (value <= -upper) return Limits::min();
  } else {
    if (value <= From{0}) return 0;
  }
  return static_cast<To>(value);
}

// a + b, or the largest value where the sum would wrap.
inline uint64_t saturating_add(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

}  // namespace murmelo::core
