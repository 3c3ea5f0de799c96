#include "asr/resample.h"

#include <cmath>
#include <numbers>
#include <optional>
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
    const Result<std::vector<float>> out = resample_to_16k(std::vector<float>(c.input, 0.25f), c.rate);
    ASSERT_TRUE(out.ok()) << c.input << " @ " << c.rate;
    EXPECT_EQ(out->size(), c.output) << c.input << " @ " << c.rate;
  }
}

TEST(ResampleTo16k, SixteenKilohertzIsCopiedUnchanged) {
  const std::vector<float> in = {0.1f, -0.7f, 3.5f, -2.0f, 1e-30f, 0.0f};
  EXPECT_EQ(resample_to_16k(in, 16000).value(), in);
}

TEST(ResampleTo16k, ZeroRateWithSamplesIsRefusedNotDividedBy) {
  const Result<std::vector<float>> out = resample_to_16k(std::vector<float>(480, 0.5f), 0);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().to_string(), "SincResampler init: sample rate must be positive, got 0 Hz");
}

TEST(ResampleTo16k, ConstantSignalKeepsItsLevelAwayFromTheEnds) {
  for (uint32_t rate : {8000u, 22050u, 44100u, 48000u, 96000u}) {
    const Result<std::vector<float>> out = resample_to_16k(std::vector<float>(rate / 2, 0.5f), rate);
    ASSERT_TRUE(out.ok());
    // Half a filter (32 input samples) at either end sees the silence outside the recording.
    const auto edge = static_cast<size_t>(std::ceil(32.0 * 16000.0 / rate)) + 2;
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
