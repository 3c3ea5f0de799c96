// Floating-point numbers as the shortest decimal text that reads back as the same value.
#pragma once

#include <string>

namespace murmelo::core {

// Where plain notation ends and exponent notation begins. A value d.ddd × 10^E is written plainly
// (1230.0, 0.005) when E lies in [min_plain_exp, max_plain_exp], else as 1.5e-7 (or 1.5e+13 with
// `exponent_plus`). Whole plain numbers get ".0".
struct FloatLayout {
  int min_plain_exp;
  int max_plain_exp;
  bool exponent_plus;
};

// NaN, inf and -inf for non-finite values; 0.0 and -0.0 for zeros.
std::string shortest_text(double value, FloatLayout layout);
std::string shortest_text(float value, FloatLayout layout);

}  // namespace murmelo::core
