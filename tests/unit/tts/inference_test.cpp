// The arithmetic around the model runs: token ids, the starting latent and its mask, and where the
// runtime library is looked for.
#include "tts/inference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "test_support.h"
#include "tts/onnx.h"

namespace murmelo::tts {
namespace {

using murmelo::testing::ScopedEnv;

TEST(TtsInferenceMath, TextToIdsLooksUpEveryCodePoint) {
  // The code point is itself the position in this table. A -1 stored in the table is handed on as
  // it is, and a code point past the end, such as 4 here, gives -1 too.
  const std::vector<int64_t> index = {10, 11, -1, 13};
  // The length is given because the text starts with a zero byte, which would end a plain C string
  // at once.
  EXPECT_EQ(text_to_ids(std::string("\x00\x01\x02\x03\x04", 5), index),
            (std::vector<int64_t>{10, 11, -1, 13, -1}));
  EXPECT_EQ(text_to_ids("\u00E9<", index), (std::vector<int64_t>{-1, -1}));  // two-byte é is one id
  EXPECT_TRUE(text_to_ids("", index).empty());
  EXPECT_EQ(text_to_ids("ab", {}), (std::vector<int64_t>{-1, -1}));
}

TEST(TtsInferenceMath, LatentLengthFollowsTheDurationAfterThePace) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    const char* name;
    std::vector<float> durations;
    size_t frames;
  } cases[] = {
      {"1.25 s at pace 1", {1.25f}, 13},       // 125 samples / 10
      {"1.25 s at pace 2", {0.625f}, 7},       // 62.5 truncated to 62
      {"exact frames", {1.0f}, 10},
      {"negative", {-0.5f}, 0},
      {"NaN", {nan}, 0},
      {"NaN passed over for the maximum", {nan, 0.3f}, 3},
      {"no durations", {}, 0},
  };
  // The longest duration sets the frames for the whole batch: seconds times 100, truncated to
  // samples, then divided by 5 * 2 and rounded up. The second dimension is 3 * 2 = 6. The first
  // counts the durations, NaN included, so an empty list gives a batch of 0.
  for (const auto& c : cases) {
    std::mt19937_64 rng(7);
    const NoisyLatent latent = sample_noisy_latent(c.durations, 100, 5, 2, 3, rng);
    EXPECT_EQ(latent.noisy_latent.shape, (std::array<size_t, 3>{c.durations.size(), 6, c.frames})) << c.name;
    EXPECT_EQ(latent.latent_mask.shape, (std::array<size_t, 3>{c.durations.size(), 1, c.frames})) << c.name;
  }
}

TEST(TtsInferenceMath, MaskZeroesTheNoiseBeyondEachItem) {
  std::mt19937_64 rng(7);
  // The items last 125 and 50 samples, which is 13 and 5 frames, and both rows are stored 13
  // frames wide.
  const NoisyLatent latent = sample_noisy_latent(std::vector<float>{1.25f, 0.5f}, 100, 5, 2, 1, rng);
  ASSERT_EQ(latent.noisy_latent.shape, (std::array<size_t, 3>{2, 2, 13}));
  for (size_t k = 0; k < 13; ++k) {
    EXPECT_EQ(latent.latent_mask.data[k], 1.0f);
    EXPECT_EQ(latent.latent_mask.data[13 + k], k < 5 ? 1.0f : 0.0f);
    for (size_t c = 0; c < 2; ++c) {
      const float first = latent.noisy_latent.data[c * 13 + k];
      // Values lie item by item, then channel by channel, so the second item's channels start
      // after two rows of 13.
      const float second = latent.noisy_latent.data[(2 + c) * 13 + k];
      EXPECT_NE(first, 0.0f);
      // A normal draw is practically never exactly zero, so a zero here shows the mask was
      // multiplied in.
      EXPECT_EQ(second == 0.0f, k >= 5) << k;
    }
  }
  // A non-positive channel count gives no channels; a zero chunk size counts as one sample.
  EXPECT_EQ(sample_noisy_latent(std::vector<float>{0.05f}, 100, 0, 2, -3, rng).noisy_latent.shape,
            (std::array<size_t, 3>{1, 0, 5}));
}

TEST(TtsInferenceMath, NoiseIsStandardNormal) {
  std::mt19937_64 rng(11);
  // 100 s at 1000 samples a second in frames of 10 gives 10000 frames, times 10 channels. With
  // 100000 values the mean strays by about 0.003, well inside the tolerance of 0.02.
  const NoisyLatent latent = sample_noisy_latent(std::vector<float>{100.0f}, 1000, 10, 1, 10, rng);
  double sum = 0;
  double squares = 0;
  for (float v : latent.noisy_latent.data) {
    sum += v;
    squares += static_cast<double>(v) * v;
  }
  const double n = static_cast<double>(latent.noisy_latent.data.size());
  ASSERT_EQ(n, 100000.0);
  EXPECT_NEAR(sum / n, 0.0, 0.02);
  EXPECT_NEAR(squares / n, 1.0, 0.02);
}

TEST(TtsRuntime, AcceptsVersionsFrom124) {
  // The parts are compared as numbers: as text, "1.100.1" would sort before "1.24". A higher major
  // version passes whatever its minor, and the patch number may be absent.
  for (const char* v : {"1.24.0", "1.28.2", "1.100.1", "2.0.0", "1.24"}) EXPECT_TRUE(onnx::version_accepted(v)) << v;
  for (const char* v : {"1.23.2", "0.99.0", "", "1", "x.y", "1.x"}) EXPECT_FALSE(onnx::version_accepted(v)) << v;
}

TEST(TtsRuntime, LibraryPathPrefersTheExecutablesFolder) {
  // The test programs sit beside the runtime library, as the application's programs do.
  const std::filesystem::path beside =
      std::filesystem::read_symlink("/proc/self/exe").parent_path() / "libonnxruntime.so";
  // The cases below rest on this file being there, so the test ends here if it is not.
  ASSERT_TRUE(std::filesystem::exists(beside));
  {
    ScopedEnv env(onnx::kDylibPathEnv, std::nullopt);
    EXPECT_EQ(onnx::library_path(), beside);
  }
  {
    ScopedEnv env(onnx::kDylibPathEnv, "libonnxruntime.so");
    EXPECT_EQ(onnx::library_path(), beside);
  }
  {
    // A bare name with no such file beside the program comes back unchanged instead of turning
    // into the library that is there.
    ScopedEnv env(onnx::kDylibPathEnv, "libnot-there.so");
    EXPECT_EQ(onnx::library_path(), std::filesystem::path("libnot-there.so"));
  }
  {
    // A full path wins over the copy beside the program.
    ScopedEnv env(onnx::kDylibPathEnv, "/opt/ort/libonnxruntime.so");
    EXPECT_EQ(onnx::library_path(), std::filesystem::path("/opt/ort/libonnxruntime.so"));
  }
}

}  // namespace
}  // namespace murmelo::tts
