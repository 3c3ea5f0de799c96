// Cue rendering and the chimecheck file write.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/cues.h"
#include "core/wav.h"

namespace murmelo {
namespace {

// Measures two costs: synthesising the start cue at 48 kHz, and putting a signal of fixed length
// into a WAV file, where the cue is rendered before timing starts and the loop covers creating,
// filling and finalising the file.
void BM_RenderCue48k(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<float> cue = audio::render_cue(audio::CueKind::Start, 48000);
    benchmark::DoNotOptimize(cue.data());
  }
}
BENCHMARK(BM_RenderCue48k);

// The file chimecheck writes: 46560 samples through the buffered writer, then the header sizes.
void BM_WriteCueFile(benchmark::State& state) {
  std::string dir_template = (std::filesystem::temp_directory_path() / "murmelo-bench-XXXXXX").string();
  if (mkdtemp(dir_template.data()) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::filesystem::path dir = dir_template;
  std::vector<float> signal(46560, 0.0f);
  const std::vector<float> cue = audio::render_cue(audio::CueKind::Start, 48000);
  std::copy(cue.begin(), cue.end(), signal.begin());
  for (auto _ : state) {
    core::Result<core::WavWriter> writer = core::WavWriter::create(dir / "cues.wav", 48000);
    if (!writer || !writer->write_samples(signal) || !writer->finalize()) {
      state.SkipWithError("write failed");
      // A range-for goes on after SkipWithError, so the loop is left by hand; break, unlike
      // return, still reaches the folder's removal.
      break;
    }
  }
  // 46560 samples of two bytes plus a 44-byte WAV header: 93120 + 44 = 93164 bytes a file.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 93164);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_WriteCueFile);

}  // namespace
}  // namespace murmelo
