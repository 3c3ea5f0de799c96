// The capture path per delivered block: mono mix, metering, WAV write with its per-block flush, sample
// append and the level send. A 10 ms stereo block at 48 kHz must cost far less than 10 ms.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/recorder.h"

namespace murmelo {
namespace {

void BM_InputBlockStereo48k10ms(benchmark::State& state) {
  std::string dir_template = (std::filesystem::temp_directory_path() / "murmelo-bench-XXXXXX").string();
  if (mkdtemp(dir_template.data()) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::filesystem::path dir = dir_template;
  {
    auto [tx, rx] = core::make_bounded<audio::AudioLevel>(audio::kLevelChannelCapacity);
    audio::BlockHandlerState handler;
    handler.capture = std::make_shared<audio::CaptureShared>();
    handler.capture->wav_writer.emplace(core::WavWriter::create(dir / "bench.wav", 48000).value());
    handler.dropped_levels = std::make_shared<std::atomic<uint64_t>>(0);
    handler.channels = 2;
    handler.level_tx = std::move(tx);
    std::vector<float> block(960);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(i % 97) / 97.0f - 0.5f;
    for (auto _ : state) {
      audio::input_block_f32(handler, block);
      (void)rx.try_recv();
    }
    state.SetItemsProcessed(state.iterations());
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_InputBlockStereo48k10ms);

}  // namespace
}  // namespace murmelo
