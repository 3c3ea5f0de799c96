// Conversion of a recording to 16 kHz, which every decode does first on the caller's thread, beside
// libsoxr's high-quality mode (the library a user would pick instead) on the same audio in the same run.
// Compare the two rows of each rate: soxr's time over ours is our speed relative to it.
#include <benchmark/benchmark.h>
#include <soxr.h>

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

// The same conversion by libsoxr at its high quality, one call per recording as ours is, with its output
// buffer made per call too, on one thread as ours runs (a mono stream gives its thread pool nothing to
// share, and the pool's waiting only adds noise on a busy machine).
void BM_SoxrHq(benchmark::State& state) {
  const auto rate = static_cast<uint32_t>(state.range(0));
  const std::vector<float> input = speechlike(rate, static_cast<double>(state.range(1)));
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  for (auto _ : state) {
    std::vector<float> out(input.size() * 16000 / rate + 64);
    size_t produced = 0;
    const soxr_error_t error = soxr_oneshot(rate, 16000, 1, input.data(), input.size(), nullptr, out.data(),
                                            out.size(), &produced, &io, &quality, &runtime);
    if (error != nullptr) state.SkipWithError(error);
    out.resize(produced);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(input.size()));
}

#define MURMELO_RESAMPLE_CASES(bench) \
  BENCHMARK(bench)->Args({48000, 60})->Args({44100, 60})->Args({48000, 10})->Unit(benchmark::kMillisecond)
MURMELO_RESAMPLE_CASES(BM_ResampleTo16k);
MURMELO_RESAMPLE_CASES(BM_SoxrHq);

}  // namespace
}  // namespace murmelo
