#include "asr/resample.h"

#include <immintrin.h>

#include <algorithm>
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
// Samples up to this magnitude keep every inner product (64 taps of magnitude below 1) far from overflow.
constexpr float kBoundedMagnitude = 1e30f;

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
// result does not depend on the processor. Lane j of a row's inner product adds x[i + j] × h[i + j] for
// i = 0, 8, ..., 56 in that order; the lanes are then summed as ((0 + 4) + (1 + 5)) + ((2 + 6) + (3 + 7)).
using Lanes = float __attribute__((vector_size(32)));
using Quad = float __attribute__((vector_size(16)));
using Octet2 = float __attribute__((vector_size(64)));  // two rows' lanes side by side

#define MURMELO_LOAD_LANES(name, p) \
  Lanes name;                       \
  std::memcpy(&name, (p), sizeof name)

// (0 + 4, 1 + 5, 2 + 6, 3 + 7) of each row, then the pairs and the halves, as the sum above.
[[gnu::always_inline]] inline void sum_two(const Lanes& first, const Lanes& second, float& y0, float& y1) {
  const Quad s =
      __builtin_shufflevector(first, first, 0, 1, 2, 3) + __builtin_shufflevector(first, first, 4, 5, 6, 7);
  const Quad t = __builtin_shufflevector(second, second, 0, 1, 2, 3) +
                 __builtin_shufflevector(second, second, 4, 5, 6, 7);
  const Quad u = __builtin_shufflevector(s, t, 0, 2, 4, 6) + __builtin_shufflevector(s, t, 1, 3, 5, 7);
  const Quad v = __builtin_shufflevector(u, u, 0, 2, 0, 2) + __builtin_shufflevector(u, u, 1, 3, 1, 3);
  y0 = v[0];
  y1 = v[1];
}

[[gnu::always_inline]] inline float sum_one(const Lanes& acc) {
  const Quad s =
      __builtin_shufflevector(acc, acc, 0, 1, 2, 3) + __builtin_shufflevector(acc, acc, 4, 5, 6, 7);
  const Quad u = __builtin_shufflevector(s, s, 0, 2, 0, 2) + __builtin_shufflevector(s, s, 1, 3, 1, 3);
  return u[0] + u[1];
}

// The inner product of 64 samples with one table row.
[[gnu::always_inline]] inline float dot64(const float* x, const float* h) {
  Lanes acc = {0, 0, 0, 0, 0, 0, 0, 0};
#pragma GCC unroll 8
  for (size_t i = 0; i < kTaps; i += 8) {
    MURMELO_LOAD_LANES(xs, x + i);
    MURMELO_LOAD_LANES(hs, h + i);
    acc += xs * hs;
  }
  return sum_one(acc);
}

// Rows s and s + 1 interleaved by blocks of eight taps, for the two inner products of one output sample
// that start at the same input sample: block b holds h_s[8b .. 8b + 7] then h_{s+1}[8b .. 8b + 7].
using PairTable = std::array<std::array<float, 2 * kTaps>, kSubPositions - 1>;

PairTable make_pairs(const Table& table) {
  PairTable pairs{};
  for (size_t s = 0; s + 1 < kSubPositions; ++s) {
    for (size_t b = 0; b < kTaps / 8; ++b) {
      for (size_t j = 0; j < 8; ++j) {
        pairs[s][16 * b + j] = table[s][8 * b + j];
        pairs[s][16 * b + 8 + j] = table[s + 1][8 * b + j];
      }
    }
  }
  return pairs;
}

// Both inner products over the same 64 samples, with two accumulators of eight lanes.
[[gnu::always_inline]] inline void dot64_pair(const float* x, const float* pair, float& y0, float& y1) {
  Lanes acc0 = {0, 0, 0, 0, 0, 0, 0, 0};
  Lanes acc1 = acc0;
#pragma GCC unroll 8
  for (size_t i = 0; i < kTaps; i += 8) {
    MURMELO_LOAD_LANES(xs, x + i);
    MURMELO_LOAD_LANES(h0, pair + 2 * i);
    MURMELO_LOAD_LANES(h1, pair + 2 * i + 8);
    acc0 += xs * h0;
    acc1 += xs * h1;
  }
  sum_two(acc0, acc1, y0, y1);
}

// The same with one 16-lane accumulator: eight samples broadcast to both halves of a 512-bit register.
// (GCC 12's own broadcast intrinsic trips its uninitialised-value warning.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
__attribute__((target("avx512f"))) inline void dot64_pair_wide(const float* x, const float* pair, float& y0,
                                                               float& y1) {
  __m512 acc = _mm512_setzero_ps();
#pragma GCC unroll 8
  for (size_t i = 0; i < kTaps; i += 8) {
    const __m512 xs =
        _mm512_castpd_ps(_mm512_broadcast_f64x4(_mm256_loadu_pd(reinterpret_cast<const double*>(x + i))));
    acc = _mm512_add_ps(acc, _mm512_mul_ps(xs, _mm512_loadu_ps(pair + 2 * i)));
  }
  Octet2 both;
  std::memcpy(&both, &acc, sizeof both);
  const Lanes first = __builtin_shufflevector(both, both, 0, 1, 2, 3, 4, 5, 6, 7);
  const Lanes second = __builtin_shufflevector(both, both, 8, 9, 10, 11, 12, 13, 14, 15);
  sum_two(first, second, y0, y1);
}
#pragma GCC diagnostic pop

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

// Whether no sample is larger than kBoundedMagnitude (NaN counts as larger), eight at a time.
[[gnu::always_inline]] inline bool all_bounded(const float* x, size_t n) {
  using Mask = int32_t __attribute__((vector_size(32)));
  const Mask magnitude_bits = {0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF,
                               0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF};
  const Lanes limit = {kBoundedMagnitude, kBoundedMagnitude, kBoundedMagnitude, kBoundedMagnitude,
                       kBoundedMagnitude, kBoundedMagnitude, kBoundedMagnitude, kBoundedMagnitude};
  Mask ok = ~Mask{};
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    MURMELO_LOAD_LANES(v, x + i);
    Mask bits;
    std::memcpy(&bits, &v, sizeof bits);
    bits &= magnitude_bits;
    Lanes magnitude;
    std::memcpy(&magnitude, &bits, sizeof magnitude);
    ok &= magnitude <= limit;
  }
  bool bounded = true;
  for (int lane = 0; lane < 8; ++lane) bounded = bounded && ok[lane] != 0;
  for (; i < n; ++i) bounded = bounded && std::fabs(x[i]) <= kBoundedMagnitude;
  return bounded;
}

struct Pass {
  const float* samples;  // sample 0 of the input
  size_t length;
  const float* head;  // sample 0 of a copy of the input's start after 2 × taps zeros
  const Table* table;
  const PairTable* pairs;
  uint64_t rate_hz;
  // No sample is large enough for an inner product to overflow, so a zero interpolation weight adds
  // exactly nothing to a non-zero first product. Found by the pass itself.
  bool bounded = false;
  float* out;
  size_t count;
};

// Where output samples k0 … k0 + 7 stand, as the scaled grid index (k + 1) × rate / 16000 − 32, times 64:
// its floor and the fraction above it, eight at a time. Every step is the scalar step lane by lane: the
// product of two whole numbers below 2^53 is exact, the division is rounded as one scalar division is, the
// floor is exact below 2^51, and the fraction rounds to float the same way.
using Doubles = double __attribute__((vector_size(64)));
using Floats = float __attribute__((vector_size(32)));
using Wide = int64_t __attribute__((vector_size(64)));

struct Positions {
  Doubles floor;
  Floats frac;
};

[[gnu::always_inline]] inline void positions(size_t k0, uint64_t rate_hz, Positions& p) {
  constexpr double kRounder = 6755399441055744.0;  // 1.5 × 2^52: adding and taking it away rounds to whole
  const Doubles ordinal = Doubles{1, 2, 3, 4, 5, 6, 7, 8} + static_cast<double>(k0);
  const Doubles index = ordinal * static_cast<double>(rate_hz) / static_cast<double>(kModelRateHz) -
                        static_cast<double>(kTaps / 2);
  const Doubles scaled = index * static_cast<double>(kSubPositions);
  const Doubles nearest = (scaled + kRounder) - kRounder;
  const Wide above = nearest > scaled;  // all bits set where rounding went up
  p.floor = nearest - __builtin_convertvector(above & 1, Doubles);
  p.frac = __builtin_convertvector(scaled - p.floor, Floats);
}

// Output sample k, exactly as y0 + frac × (y1 − y0) with y0 and y1 the inner products at the grid points
// below and above its position.
template <bool kWide>
inline float output_sample(const Pass& pass, double floor_scaled, float frac) {
  const GridPoint below = grid_point(static_cast<ptrdiff_t>(floor_scaled));
  const float* x = (below.sample < 0 ? pass.head : pass.samples) + below.sample;
  const auto sub = static_cast<size_t>(below.sub);
  float y0 = 0.0f;
  float y1 = 0.0f;
  if (sub + 1 == kSubPositions) {
    // The point above is sub-position 0 of the next sample.
    y0 = dot64(x, (*pass.table)[sub].data());
    y1 = dot64(x + 1, (*pass.table)[0].data());
  } else if (frac == 0.0f && pass.bounded) {
    y0 = dot64(x, (*pass.table)[sub].data());
    if (y0 != 0.0f) return y0;
    y1 = dot64(x, (*pass.table)[sub + 1].data());
  } else if constexpr (kWide) {
    dot64_pair_wide(x, (*pass.pairs)[sub].data(), y0, y1);
  } else {
    dot64_pair(x, (*pass.pairs)[sub].data(), y0, y1);
  }
  return y0 + frac * (y1 - y0);
}

// Eight output samples per round, their positions found together; two at a time after that, so their
// chains of dependent additions overlap.
template <bool kWide>
inline void run_pass(Pass pass) {
  pass.bounded = all_bounded(pass.samples, pass.length);
  Positions p;
  for (size_t k0 = 0; k0 < pass.count; k0 += 8) {
    positions(k0, pass.rate_hz, p);
    const size_t n = std::min<size_t>(8, pass.count - k0);
    size_t j = 0;
    for (; j + 1 < n; j += 2) {
      const float first = output_sample<kWide>(pass, p.floor[j], p.frac[j]);
      const float second = output_sample<kWide>(pass, p.floor[j + 1], p.frac[j + 1]);
      pass.out[k0 + j] = first;
      pass.out[k0 + j + 1] = second;
    }
    if (j < n) pass.out[k0 + j] = output_sample<kWide>(pass, p.floor[j], p.frac[j]);
  }
}

// One copy of the whole pass per instruction set, everything inlined into it: the processor is asked once
// per call, not once per inner product.
__attribute__((target("avx512f"), flatten)) void run_pass_avx512(const Pass& pass) { run_pass<true>(pass); }
__attribute__((target("avx"), flatten)) void run_pass_avx(const Pass& pass) { run_pass<false>(pass); }
__attribute__((flatten)) void run_pass_baseline(const Pass& pass) { run_pass<false>(pass); }

detail::InstructionSet widest_instruction_set() {
  static const detail::InstructionSet widest =
      __builtin_cpu_supports("avx512f") ? detail::InstructionSet::Avx512
      : __builtin_cpu_supports("avx")   ? detail::InstructionSet::Avx
                                        : detail::InstructionSet::Baseline;
  return widest;
}

void run_pass_on(detail::InstructionSet set, const Pass& pass) {
  switch (set) {
    case detail::InstructionSet::Avx512:
      run_pass_avx512(pass);
      return;
    case detail::InstructionSet::Avx:
      run_pass_avx(pass);
      return;
    case detail::InstructionSet::Baseline:
      run_pass_baseline(pass);
      return;
  }
}

core::Error converter_error(std::string_view stage, std::string_view text) {
  return core::Error(fmt::format("{} {}: {}", kConverterName, stage, text));
}

}  // namespace

core::Result<std::vector<float>> resample_to_16k(std::span<const float> samples, uint32_t rate_hz) {
  return detail::resample_to_16k_on(widest_instruction_set(), samples, rate_hz);
}

namespace detail {

core::Result<std::vector<float>> resample_to_16k_on(InstructionSet set, std::span<const float> samples,
                                                    uint32_t rate_hz) {
  if (samples.empty()) return std::vector<float>();
  if (rate_hz == kModelRateHz) return std::vector<float>(samples.begin(), samples.end());
  // A stored recording can claim any rate; 0 would make the ratio infinite.
  if (rate_hz == 0) return converter_error("init", "sample rate must be positive, got 0 Hz");

  const double ratio = static_cast<double>(kModelRateHz) / static_cast<double>(rate_hz);
  const float cutoff = ratio >= 1.0 ? kCutoff : kCutoff * static_cast<float>(ratio);
  const Table table = make_table(cutoff);

  // The converter's buffer holds the whole input after 2 × taps samples of silence; only the first output
  // samples reach back into that silence, so they read from a copy of the input's start instead.
  const size_t n = samples.size();
  constexpr size_t lead = 2 * kTaps;
  std::array<float, 2 * lead> head{};
  std::copy_n(samples.begin(), std::min(n, lead), head.begin() + lead);

  // The pass starts half a filter before the first sample, steps by t = rate / 16000 and stops on the first
  // step that reaches n − 65 − ⌈t⌉: ⌈(n − 33 − ⌈t⌉) / t⌉ samples. Counted and placed in whole numbers, so
  // rounding that piles up over a long recording never adds a sample where a step lands on the end exactly.
  const uint64_t rate = rate_hz;
  const uint64_t skipped = kTaps / 2 + 1 + (rate + kModelRateHz - 1) / kModelRateHz;
  const size_t count =
      n <= skipped ? 0 : static_cast<size_t>(((n - skipped) * uint64_t{kModelRateHz} + rate - 1) / rate);
  std::vector<float> out(count);

  const PairTable pairs = make_pairs(table);
  run_pass_on(set,
              Pass{samples.data(), n, head.data() + lead, &table, &pairs, rate, false, out.data(), count});
  return out;
}

}  // namespace detail

std::string_view execution_provider() {
  const char* value = std::getenv("MURMELO_ASR_PROVIDER");
  if (value == nullptr || !core::utf8::is_valid(value)) return "cpu";
  const std::string lower = core::utf8::ascii_lower(value);
  if (lower == "cuda") return "cuda";
  if (lower == "directml") return "directml";
  return "cpu";
}

}  // namespace murmelo::asr
