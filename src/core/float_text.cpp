/*
 * Takes digits and exponent from std::to_chars in scientific form, then lays them out again as the
 * FloatLayout asks. Both overloads share one template, which deals with NaN, infinity and zero
 * before any digits are made.
 */
#include "core/float_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace murmelo::core {
namespace {

template <class F>
std::string format(F value, FloatLayout layout) {
  // NaN is tested before the sign, so it never prints as "-NaN".
  if (std::isnan(value)) return "NaN";
  std::string out = std::signbit(value) ? "-" : "";
  const F magnitude = std::fabs(value);
  if (std::isinf(magnitude)) return out + "inf";
  if (magnitude == F(0)) return out + "0.0";

  // The shortest round-trip digits, from scientific form "d.ddde±XX".
  char buf[64];
  const auto result = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(result.ptr - buf));
  const size_t e = sci.find('e');
  std::string digits(1, sci[0]);
  if (e > 1) digits.append(sci.substr(2, e - 2));
  std::string_view exp_text = sci.substr(e + 1);
  // from_chars accepts no plus sign, so the sign is cut off first and applied afterwards.
  const bool exp_negative = exp_text.front() == '-';
  exp_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  if (exp_negative) exponent = -exponent;

  if (exponent < layout.min_plain_exp || exponent > layout.max_plain_exp) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += fmt::format("e{}{}", exponent < 0 ? "-" : (layout.exponent_plus ? "+" : ""), std::abs(exponent));
    return out;
  }
  // 0.005 has digit 5 and exponent -3, so two zeros follow the point.
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
    return out;
  }
  const auto int_digits = static_cast<size_t>(exponent) + 1;
  // 1230 has digits 123 and exponent 3, so one zero pads them to four places; 12.5 splits 125
  // after two.
  if (digits.size() <= int_digits) {
    out += digits;
    out.append(int_digits - digits.size(), '0');
    out += ".0";
  } else {
    out.append(digits, 0, int_digits);
    out += '.';
    out.append(digits, int_digits);
  }
  return out;
}

}  // namespace

std::string shortest_text(double value, FloatLayout layout) { return format(value, layout); }
// Stays in float: widened to double, 0.1f would print as 0.10000000149011612.
std::string shortest_text(float value, FloatLayout layout) { return format(value, layout); }

}  // namespace murmelo::core
