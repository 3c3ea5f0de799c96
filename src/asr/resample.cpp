#include "asr/resample.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <string>

#include <fmt/format.h>

#include "core/utf8.h"

namespace murmelo::asr {
namespace {

// The converter's fixed settings.
constexpr size_t kTaps = 64;
constexpr size_t kSubPositions = 64;
constexpr float kCutoff = 0.95f;
constexpr char kConverterName[] = "SincResampler";

using Table = std::array<std::array<float, kTaps>, kSubPositions>;

float sinc(float x) {
  if (x == 0.0f) return 1.0f;
  const float y = std::numbers::pi_v<float> * x;
  return std::sin(y) / y;
}

// 4-term Blackman-Harris over `points` samples, squared.
std::vector<float> squared_blackman_harris(size_t points) {
  constexpr float a = 0.35875f, b = 0.48829f, c = 0.14128f, d = 0.01168f;
  const float pi2 = 2.0f * std::numbers::pi_v<float>;
  const float pi4 = 4.0f * std::numbers::pi_v<float>;
  const float pi6 = 6.0f * std::numbers::pi_v<float>;
  const auto np = static_cast<float>(points);
  std::vector<float> window(points);
  for (size_t i = 0; i < points; ++i) {
    const auto x = static_cast<float>(i);
    const float w = a - b * std::cos(pi2 * x / np) + c * std::cos(pi4 * x / np) - d * std::cos(pi6 * x / np);
    window[i] = w * w;
  }
  return window;
}

// The sinc sampled at kSubPositions positions per input sample, normalised so each row sums to about one.
// Row s holds the taps for a point that lies (s + 1) / 64 of a sample past the row's grid position.
Table make_table(float cutoff) {
  constexpr size_t total = kTaps * kSubPositions;
  const std::vector<float> window = squared_blackman_harris(total);
  std::vector<float> y(total);
  float sum = 0.0f;
  for (size_t x = 0; x < total; ++x) {
    const float offset = static_cast<float>(x) - static_cast<float>(total / 2);
    y[x] = window[x] * sinc(offset * cutoff / static_cast<float>(kSubPositions));
    sum += y[x];
  }
  sum /= static_cast<float>(kSubPositions);
  Table table{};
  for (size_t p = 0; p < kTaps; ++p) {
    for (size_t n = 0; n < kSubPositions; ++n)
      table[kSubPositions - n - 1][p] = y[kSubPositions * p + n] / sum;
  }
  return table;
}

// Eight independent lanes, added lane by lane: the same arithmetic whatever vector width runs it, so the
// result does not depend on the processor.
using Lanes = float __attribute__((vector_size(32)));

// The inner product of 64 samples with one table row, cloned for the widest vector unit at run time.
__attribute__((target_clones("avx", "default"))) float dot64(const float* x, const float* h) {
  Lanes acc = {0, 0, 0, 0, 0, 0, 0, 0};
  for (size_t i = 0; i < kTaps; i += 8) {
    Lanes xs;
    Lanes hs;
    std::memcpy(&xs, x + i, sizeof xs);
    std::memcpy(&hs, h + i, sizeof hs);
    acc += xs * hs;
  }
  return ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
}

// Grid position (whole sample, sub-position) at or below `t`, and the one after it.
struct GridPoint {
  ptrdiff_t sample;
  ptrdiff_t sub;
};
GridPoint grid_point(ptrdiff_t index) {
  const auto factor = static_cast<ptrdiff_t>(kSubPositions);
  ptrdiff_t sample = index / factor;
  ptrdiff_t sub = index % factor;
  if (sub < 0) {
    sub += factor;
    sample -= 1;
  }
  return {sample, sub};
}

Error converter_error(std::string_view stage, std::string_view text) {
  return Error(fmt::format("{} {}: {}", kConverterName, stage, text));
}

}  // namespace

Result<std::vector<float>> resample_to_16k(std::span<const float> samples, uint32_t rate_hz) {
  if (samples.empty()) return std::vector<float>();
  if (rate_hz == kModelRateHz) return std::vector<float>(samples.begin(), samples.end());
  // A stored recording can claim any rate; 0 would make the ratio infinite.
  if (rate_hz == 0) return converter_error("init", "sample rate must be positive, got 0 Hz");

  const double ratio = static_cast<double>(kModelRateHz) / static_cast<double>(rate_hz);
  const float cutoff = ratio >= 1.0 ? kCutoff : kCutoff * static_cast<float>(ratio);
  const Table table = make_table(cutoff);

  // One block of the whole input, after 2 × taps samples of silence, as the converter's buffer holds it.
  const size_t n = samples.size();
  const size_t lead = 2 * kTaps;
  std::vector<float> buffer(lead, 0.0f);
  buffer.insert(buffer.end(), samples.begin(), samples.end());

  // The pass starts half a filter before the first sample, steps by t = rate / 16000 and stops on the first
  // step that reaches n − 65 − ⌈t⌉: ⌈(n − 33 − ⌈t⌉) / t⌉ samples. Counted and placed in whole numbers, so
  // rounding that piles up over a long recording never adds a sample where a step lands on the end exactly.
  const uint64_t rate = rate_hz;
  const uint64_t skipped = kTaps / 2 + 1 + (rate + kModelRateHz - 1) / kModelRateHz;
  const size_t count =
      n <= skipped ? 0 : static_cast<size_t>(((n - skipped) * uint64_t{kModelRateHz} + rate - 1) / rate);
  std::vector<float> out(count);
  const auto factor = static_cast<double>(kSubPositions);
  const float* base = buffer.data() + lead;
  for (size_t k = 0; k < count; ++k) {
    const double index = static_cast<double>((k + 1) * rate) / static_cast<double>(kModelRateHz) -
                         static_cast<double>(kTaps / 2);
    const double scaled = index * factor;
    const auto grid = static_cast<ptrdiff_t>(std::floor(scaled));
    const GridPoint below = grid_point(grid);
    const GridPoint above = grid_point(grid + 1);
    const auto frac = static_cast<float>(scaled - std::floor(scaled));
    const float y0 = dot64(base + below.sample, table[static_cast<size_t>(below.sub)].data());
    const float y1 = dot64(base + above.sample, table[static_cast<size_t>(above.sub)].data());
    out[k] = y0 + frac * (y1 - y0);
  }
  return out;
}

std::string_view execution_provider() {
  const char* value = std::getenv("MURMELO_ASR_PROVIDER");
  if (value == nullptr || !utf8::is_valid(value)) return "cpu";
  const std::string lower = utf8::ascii_lower(value);
  if (lower == "cuda") return "cuda";
  if (lower == "directml") return "directml";
  return "cpu";
}

}  // namespace murmelo::asr
