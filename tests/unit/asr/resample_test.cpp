/*
 * Pins down resample_to_16k: output length, pass-through, refusal of a zero rate, level and phase,
 * and then the exact bits. The first tests need just the public call and numbers worked out by
 * hand. The bit test rebuilds the filter table in plain_resample, computes the expected output
 * once per random input, and holds resample_to_16k_on to it for each instruction set it has found
 * on the processor. The last test is separate and covers how execution_provider reads its
 * environment variable.
 */
#include "asr/resample.h"

#include <bit>
#include <cmath>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace murmelo::asr {
namespace {

struct LengthCase {
  size_t input;
  uint32_t rate;
  size_t output;
};

// The count is what remains after a skip of 33 + ceil(rate / 16000) samples, scaled to 16 kHz and
// rounded up. At 48000 Hz the skip is 36, so 36 samples give 0 and 37 give ceil(1 / 3) = 1; 917 at
// 22050 Hz leaves 882, exactly 640 outputs. A rate of 16000 bypasses the rule, and empty input
// succeeds even at rate 0.
TEST(ResampleTo16k, OutputLengthFollowsTheSinglePassRule) {
  const LengthCase cases[] = {
      {48000, 48000, 15988},
      {44100, 44100, 15987},
      {8000, 8000, 2 * 8000 - 68},
      {100, 8000, 2 * 100 - 68},
      {36, 48000, 0},
      {37, 48000, 1},
      {0, 48000, 0},
      {0, 0, 0},
      {1000, 16000, 1000},
      // The last step lands exactly on the end: a pass that adds up t step by step overshoots by one.
      {917, 22050, 640},
      {1359, 44100, 480},
      {475, 11025, 640},
  };
  for (const LengthCase& c : cases) {
    const core::Result<std::vector<float>> out = resample_to_16k(std::vector<float>(c.input, 0.25f), c.rate);
    ASSERT_TRUE(out.ok()) << c.input << " @ " << c.rate;
    EXPECT_EQ(out->size(), c.output) << c.input << " @ " << c.rate;
  }
}

// Values beyond ±1 are included so that a clamp would show.
TEST(ResampleTo16k, SixteenKilohertzIsCopiedUnchanged) {
  const std::vector<float> in = {0.1f, -0.7f, 3.5f, -2.0f, 1e-30f, 0.0f};
  EXPECT_EQ(resample_to_16k(in, 16000).value(), in);
}

TEST(ResampleTo16k, ZeroRateWithSamplesIsRefusedNotDividedBy) {
  const core::Result<std::vector<float>> out = resample_to_16k(std::vector<float>(480, 0.5f), 0);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().to_string(), "SincResampler init: sample rate must be positive, got 0 Hz");
}

TEST(ResampleTo16k, ConstantSignalKeepsItsLevelAwayFromTheEnds) {
  for (uint32_t rate : {8000u, 22050u, 44100u, 48000u, 96000u}) {
    const core::Result<std::vector<float>> out = resample_to_16k(std::vector<float>(rate / 2, 0.5f), rate);
    ASSERT_TRUE(out.ok());
    // Half a filter (32 input samples) at either end sees the silence outside the recording.
    const auto edge = static_cast<size_t>(std::ceil(32.0 * 16000.0 / rate)) + 2;
    // Writing the bound as i + edge avoids an unsigned subtraction that would wrap on a short
    // output.
    for (size_t i = edge; i + edge < out->size(); ++i) {
      ASSERT_NEAR((*out)[i], 0.5f, 2e-3f) << "rate " << rate << " sample " << i;
    }
  }
}

// Output sample k stands for the input position (k + 1) × t − 63/64 (the pass starts 32 samples early and the
// table rows sit one sub-position past their grid point): a tone well below the cutoff comes out in phase.
TEST(ResampleTo16k, ToneComesOutAtTheInterpolatedPositions) {
  for (uint32_t rate : {8000u, 44100u, 48000u}) {
    const double hz = 440.0;
    std::vector<float> in(rate / 4);
    for (size_t i = 0; i < in.size(); ++i) {
      in[i] = static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
    }
    const std::vector<float> out = resample_to_16k(in, rate).value();
    const double t = static_cast<double>(rate) / 16000.0;
    const auto edge = static_cast<size_t>(std::ceil(32.0 / t)) + 2;
    for (size_t k = edge; k + edge < out.size(); ++k) {
      const double pos = static_cast<double>(k + 1) * t - 63.0 / 64.0;
      ASSERT_NEAR(out[k], std::sin(2.0 * std::numbers::pi * hz * pos / rate), 3e-3)
          << "rate " << rate << " k " << k;
    }
  }
}

// The conversion written plainly, one output sample at a time with both inner products, as the converter's
// settings define it: the fast pass must give the same bits.
std::vector<float> plain_resample(const std::vector<float>& samples, uint32_t rate_hz) {
  constexpr size_t kTaps = 64, kSub = 64, kTotal = kTaps * kSub;
  const double ratio = 16000.0 / static_cast<double>(rate_hz);
  // When downsampling, the cutoff shrinks with the ratio so that content above the new Nyquist
  // limit is filtered out: 48000 Hz gives 0.95 / 3, about 0.317, while 8000 Hz keeps 0.95.
  const float cutoff = ratio >= 1.0 ? 0.95f : 0.95f * static_cast<float>(ratio);
  const float pi = std::numbers::pi_v<float>;
  std::vector<float> y(kTotal);
  float sum = 0.0f;
  for (size_t x = 0; x < kTotal; ++x) {
    const auto xf = static_cast<float>(x);
    const auto np = static_cast<float>(kTotal);
    const float w = 0.35875f - 0.48829f * std::cos(2.0f * pi * xf / np) +
                    0.14128f * std::cos(4.0f * pi * xf / np) - 0.01168f * std::cos(6.0f * pi * xf / np);
    const float arg = (xf - static_cast<float>(kTotal / 2)) * cutoff / static_cast<float>(kSub);
    const float sinc = arg == 0.0f ? 1.0f : std::sin(pi * arg) / (pi * arg);
    y[x] = w * w * sinc;
    sum += y[x];
  }
  // The 4096 coefficients are shared out over 64 rows, so dividing by sum / 64 makes a row add up
  // to about 1 and a constant input keep its level.
  sum /= static_cast<float>(kSub);
  std::vector<std::vector<float>> table(kSub, std::vector<float>(kTaps));
  for (size_t p = 0; p < kTaps; ++p) {
    // Rows are stored in reverse: the filter's centre y[2048] has p = 32 and n = 0 and so lands in
    // table[63][32]. This is where the 63/64 in the tone test's positions comes from.
    for (size_t n = 0; n < kSub; ++n) table[kSub - n - 1][p] = y[kSub * p + n] / sum;
  }
  // Early outputs read before the first sample: at 8000 Hz the first index is 0.5 - 32 = -31.5.
  // The leading zeros turn those reads into silence, while the skip in the count keeps the last
  // window inside the samples.
  std::vector<float> buffer(2 * kTaps, 0.0f);
  buffer.insert(buffer.end(), samples.begin(), samples.end());
  const float* base = buffer.data() + 2 * kTaps;
  auto dot = [&](ptrdiff_t at, const std::vector<float>& h) {
    float lane[8] = {};
    for (size_t i = 0; i < kTaps; i += 8) {
      for (size_t j = 0; j < 8; ++j) lane[j] += base[at + static_cast<ptrdiff_t>(i + j)] * h[i + j];
    }
    // Float addition is not associative, so the eight lanes and this pairing are part of the
    // expected result; another grouping could change the last bits.
    return ((lane[0] + lane[4]) + (lane[1] + lane[5])) + ((lane[2] + lane[6]) + (lane[3] + lane[7]));
  };
  const uint64_t rate = rate_hz;
  const size_t n = samples.size();
  const uint64_t skipped = kTaps / 2 + 1 + (rate + 15999) / 16000;
  const size_t count = n <= skipped ? 0 : static_cast<size_t>(((n - skipped) * 16000 + rate - 1) / rate);
  std::vector<float> out(count);
  for (size_t k = 0; k < count; ++k) {
    const double index = static_cast<double>((k + 1) * rate) / 16000.0 - 32.0;
    const double scaled = index * 64.0;
    const auto grid = static_cast<ptrdiff_t>(std::floor(scaled));
    // Floor division, since C++ division truncates toward zero. For a grid of -2015 a plain /
    // would give -31 and row -31, outside the table; rounding down gives -32 and row 33. The upper
    // neighbour is split separately because it may cross into the next sample: grid 63 is followed
    // by sample 1, row 0.
    const ptrdiff_t below = grid >= 0 ? grid / 64 : -((-grid + 63) / 64);
    const ptrdiff_t below_sub = grid - below * 64;
    const ptrdiff_t above = (grid + 1) >= 0 ? (grid + 1) / 64 : -((-(grid + 1) + 63) / 64);
    const ptrdiff_t above_sub = grid + 1 - above * 64;
    const auto frac = static_cast<float>(scaled - std::floor(scaled));
    const float y0 = dot(below, table[static_cast<size_t>(below_sub)]);
    const float y1 = dot(above, table[static_cast<size_t>(above_sub)]);
    out[k] = y0 + frac * (y1 - y0);
  }
  return out;
}

TEST(ResampleTo16k, GivesTheSameBitsAsThePlainFormula) {
  std::mt19937 random(20261217);
  std::uniform_real_distribution<float> level(-1.0f, 1.0f);
  struct Case {
    uint32_t rate;
    float scale;  // huge values take the pass that computes both inner products everywhere
    bool with_zeros;
  };
  const Case cases[] = {{48000, 1.0f, false},  {44100, 1.0f, false}, {96000, 1.0f, true},
                        {22050, 1.0f, false},  {8000, 1.0f, false},  {11025, 1.0f, true},
                        {48000, 1e36f, false}, {48000, 1.0f, true},  {32000, 1.0f, false},
                        {44100, 1e36f, true}};
  // Every pass this processor can run.
  std::vector<detail::InstructionSet> sets = {detail::InstructionSet::Baseline};
  if (__builtin_cpu_supports("avx")) sets.push_back(detail::InstructionSet::Avx);
  if (__builtin_cpu_supports("avx512f")) sets.push_back(detail::InstructionSet::Avx512);
  for (const Case& c : cases) {
    for (int trial = 0; trial < 6; ++trial) {
      const size_t n = std::uniform_int_distribution<size_t>(0, 6000)(random);
      std::vector<float> in(n);
      for (float& x : in) x = c.scale * level(random);
      if (c.with_zeros) {
        for (size_t i = 0; i < n; i += 3) in[i] = 0.0f;
        // The zeroed run is longer than the 64 taps, so whole windows can fall inside it.
        if (n > 200) std::fill(in.begin() + 100, in.begin() + 200, 0.0f);
      }
      const std::vector<float> expected = plain_resample(in, c.rate);
      for (const detail::InstructionSet set : sets) {
        const std::vector<float> got = detail::resample_to_16k_on(set, in, c.rate).value();
        ASSERT_EQ(got.size(), expected.size()) << c.rate << " Hz, " << n << " samples";
        for (size_t k = 0; k < got.size(); ++k) {
          // Comparing bit patterns tells 0.0 from -0.0, which == treats as equal, and lets
          // identical NaNs match.
          ASSERT_EQ(std::bit_cast<uint32_t>(got[k]), std::bit_cast<uint32_t>(expected[k]))
              << "set " << static_cast<int>(set) << ", " << c.rate << " Hz, " << n << " samples, output " << k
              << ": " << got[k] << " vs " << expected[k];
        }
      }
    }
  }
}

// The match ignores ASCII case but does not trim, and an unset, empty or unknown value gives cpu.
// The variable changes from case to case within one process, so a result cached from the first
// call would fail.
TEST(ExecutionProvider, ReadsTheEnvironmentOnEveryCall) {
  const std::pair<std::optional<std::string>, std::string_view> cases[] = {
      {std::nullopt, "cpu"},    {"", "cpu"},
      {"gpu", "cpu"},           {" cuda", "cpu"},
      {"cuda ", "cpu"},         {"CUDA", "cuda"},
      {"DirectML", "directml"}, {"directml", "directml"},
      {"\xff", "cpu"},          {"cuda\xc3\xa9", "cpu"},
  };
  for (const auto& [value, expected] : cases) {
    testing::ScopedEnv env("MURMELO_ASR_PROVIDER", value);
    EXPECT_EQ(execution_provider(), expected) << value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace murmelo::asr
