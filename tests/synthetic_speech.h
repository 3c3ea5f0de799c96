// Audio that the synthetic transducer of tests/models decodes as a known text: it reads the loudest group
// of mel bins, so each letter is 50 ms of its group's tone at 16 kHz, then 100 ms of silence (the model
// skips ten frames after each token), with 200 ms of silence around the whole.
#pragma once

#include <cmath>
#include <numbers>
#include <string_view>
#include <vector>

namespace murmelo::testing {

inline std::vector<float> transducer_tones(std::string_view text) {
  static constexpr std::string_view kLetters = " abcdefghijklmnopqrs";
  static constexpr double kHz[] = {100,  200,  380,  510,  660,  830,  975,  1140, 1330, 1550,
                                   1800, 2100, 2450, 2860, 3340, 3900, 4550, 5300, 5950, 6900};
  std::vector<float> out(3200, 0.0f);
  for (char c : text) {
    const double f = kHz[kLetters.find(c)];
    for (int i = 0; i < 800; ++i) {
      out.push_back(0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * f * i / 16000)));
    }
    out.insert(out.end(), 1600, 0.0f);
  }
  out.insert(out.end(), 3200, 0.0f);
  return out;
}

}  // namespace murmelo::testing
