// Writes the start cue, a pause and the stop cue into one WAV file, to listen to them outside the app.
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "audio/cues.h"
#include "core/console_entry.h"
#include "core/error.h"
#include "core/utf8.h"
#include "core/wav.h"

namespace murmelo::chimecheck {
namespace {

constexpr uint32_t kRateHz = 48000;
constexpr size_t kPauseSamples = 36000;  // 0.75 s
constexpr const char* kDefaultPath = "cues.wav";

}  // namespace

core::Status main(std::span<const std::string> args) {
  const std::string path = args.empty() ? kDefaultPath : args.front();
  if (!core::utf8::is_valid(path)) {
    return core::Error(fmt::format("output path is not valid UTF-8: {}", core::utf8::lossy(path)));
  }

  // The whole signal exists before the file is touched.
  std::vector<float> signal = audio::render_cue(audio::CueKind::Start, kRateHz);
  const std::vector<float> stop = audio::render_cue(audio::CueKind::Stop, kRateHz);
  signal.reserve(signal.size() + kPauseSamples + stop.size());
  signal.resize(signal.size() + kPauseSamples, 0.0f);
  signal.insert(signal.end(), stop.begin(), stop.end());

  // A failure names the file it is about, above the system's error.
  const auto written = [&]() -> core::Status {
    MURMELO_TRY_ASSIGN(core::WavWriter writer, core::WavWriter::create(path, kRateHz));
    MURMELO_TRY_STATUS(writer.write_samples(signal));
    return writer.finalize();
  }();
  if (!written) return written.error().context(fmt::format("write {}", path.empty() ? "\"\"" : path));
  // The file is complete at this point, so a failing standard output does not turn the run into a failure.
  const std::string line = fmt::format("wrote {}: start cue, pause, stop cue\n", path);
  std::fwrite(line.data(), 1, line.size(), stdout);
  return {};
}

}  // namespace murmelo::chimecheck

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return murmelo::core::run_console_tool([&] { return murmelo::chimecheck::main(args); });
}
