// Conversion of a recording to 16 kHz, which every decode does first on the caller's thread.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "asr/resample.h"

namespace murmelo {
namespace {

std::vector<float> speechlike(uint32_t rate, double secs) {
  std::vector<float> samples(static_cast<size_t>(rate * secs));
  for (size_t i = 0; i < samples.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    samples[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 220 * t) +
                                    0.1 * std::sin(2 * std::numbers::pi * 3100 * t));
  }
  return samples;
}

// Arguments: input rate, seconds of audio.
void BM_ResampleTo16k(benchmark::State& state) {
  const auto rate = static_cast<uint32_t>(state.range(0));
  const std::vector<float> input = speechlike(rate, static_cast<double>(state.range(1)));
  for (auto _ : state) {
    auto out = asr::resample_to_16k(input, rate);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(input.size()));
}
BENCHMARK(BM_ResampleTo16k)
    ->Args({48000, 60})
    ->Args({48000, 10})
    ->Args({44100, 10})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace murmelo
