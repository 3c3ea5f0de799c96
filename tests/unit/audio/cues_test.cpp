/*
 * Checks the two-tone cues sample by sample. expected_sample repeats the tone formula in single
 * precision and must match synth_cue_tone exactly, while a double-precision version checks the
 * joined output of render_cue within a tolerance. The other tests cover rates too low for even one
 * sample, the start and stop cues as swapped halves, and the amplitude bound.
 */
#include "audio/cues.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

namespace murmelo::audio {
namespace {

constexpr float kLow = 880.0f;
constexpr float kHigh = 1108.73f;

// The tone formula in single precision, given the sample count and fade length from the table rather
// than derived from the rate.
float expected_sample(float frequency, float rate, size_t n, size_t fade, size_t i) {
  // The grouping of the factors matters: results are compared with ==, and another order could
  // round differently.
  const float s = std::sin((static_cast<float>(i) / rate) * (frequency * 6.2831855f));
  float g = 1.0f;
  if (i < fade) {
    g = static_cast<float>(i) / static_cast<float>(fade);
  } else if (i + fade >= n) {
    // With n = 2640 and fade = 288 this runs from 287/288 at i = 2352 down to 0 at i = 2639. A
    // fade of 0 reaches neither branch, so nothing divides by zero.
    g = static_cast<float>(n - 1 - i) / static_cast<float>(fade);
  }
  return (s * g) * 0.16f;
}

TEST(CueSynthesis, SampleCountsAndFadesPerRate) {
  struct Case {
    uint32_t rate;
    size_t n;
    size_t fade;
  };
  // The sample counts equal rate × 0.055 rounded down: 44100 gives 2425.5 and so 2425, and 19
  // gives 1.045 and so 1.
  for (const Case& c : {Case{48000, 2640, 288}, Case{44100, 2425, 264}, Case{16000, 880, 96},
                        Case{8000, 440, 48}, Case{100, 5, 1}, Case{20, 1, 0}, Case{19, 1, 0}}) {
    for (const float freq : {kLow, kHigh}) {
      const std::vector<float> tone = synth_cue_tone(freq, c.rate);
      ASSERT_EQ(tone.size(), c.n) << c.rate;
      for (size_t i = 0; i < c.n; ++i) {
        ASSERT_EQ(tone[i], expected_sample(freq, static_cast<float>(c.rate), c.n, c.fade, i))
            << "rate " << c.rate << " i " << i;
      }
    }
    EXPECT_EQ(render_cue(CueKind::Start, c.rate).size(), 2 * c.n) << c.rate;
  }
}

TEST(CueSynthesis, RatesUpTo18HzGiveNothing) {
  // At 18 Hz the same product is 0.99, which rounds down to no samples.
  for (uint32_t rate = 0; rate <= 18; ++rate) {
    EXPECT_TRUE(synth_cue_tone(kLow, rate).empty()) << rate;
    EXPECT_TRUE(render_cue(CueKind::Stop, rate).empty()) << rate;
  }
  // A single-sample tone has no fade at all and still reads 0.
  EXPECT_EQ(synth_cue_tone(kHigh, 19), std::vector<float>{0.0f});
}

TEST(CueSynthesis, FollowsTheFadedSineAt48k) {
  // An independent double-precision reference; the single-precision phase differs only in the last bits.
  const std::vector<float> cue = render_cue(CueKind::Start, 48000);
  ASSERT_EQ(cue.size(), 5280u);
  for (size_t k = 0; k < cue.size(); ++k) {
    // The phase restarts with the second tone, so both halves use an index from 0 to 2639.
    const size_t i = k % 2640;
    const double freq = k < 2640 ? 880.0 : 1108.73;
    double env = 1.0;
    if (i < 288) env = i / 288.0;
    if (i > 2351) env = (2639 - i) / 288.0;
    const double want = 0.16 * env * std::sin(2 * std::numbers::pi * freq * static_cast<double>(i) / 48000.0);
    ASSERT_NEAR(cue[k], want, 2e-5) << k;
  }
}

TEST(CueSynthesis, StartAndStopMirrorEachOtherAndStayInBounds) {
  for (const uint32_t rate : {8000u, 22050u, 44100u, 48000u, 96000u}) {
    const std::vector<float> start = render_cue(CueKind::Start, rate);
    const std::vector<float> stop = render_cue(CueKind::Stop, rate);
    ASSERT_EQ(start.size(), stop.size());
    const size_t n = start.size() / 2;
    EXPECT_TRUE(std::equal(start.begin(), start.begin() + n, stop.begin() + n)) << rate;
    EXPECT_TRUE(std::equal(stop.begin(), stop.begin() + n, start.begin() + n)) << rate;
    for (const std::vector<float>* cue : {&start, &stop}) {
      // These are the first and last samples of both tones: the cue starts, changes pitch and ends
      // at 0, without a jump.
      for (const size_t edge : {size_t{0}, n - 1, n, 2 * n - 1}) EXPECT_EQ((*cue)[edge], 0.0f) << rate;
      for (const float s : *cue) ASSERT_LE(std::fabs(s), 0.16f) << rate;
    }
  }
}

}  // namespace
}  // namespace murmelo::audio
