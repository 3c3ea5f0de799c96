#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "audio/cue_playback.h"
#include "audio/devices.h"
#include "core/log.h"
#include "core/numeric.h"

namespace murmelo::audio {
namespace {

// The playback source: the rendered cue and the read position, owned by the fill handler alone.
struct CueSource {
  std::vector<float> cue;
  std::size_t position = 0;
  std::size_t frame = 1;

  // One cue sample per frame, copied to every slot of it; silence once the cue is used up.
  template <class T, class Convert>
  void fill(std::span<T> out, Convert convert) {
    for (std::size_t start = 0; start < out.size(); start += frame) {
      const float s = position < cue.size() ? cue[position++] : 0.0f;
      const T value = convert(s);
      std::fill(out.begin() + static_cast<std::ptrdiff_t>(start),
                out.begin() + static_cast<std::ptrdiff_t>(std::min(out.size(), start + frame)), value);
    }
  }
};

int16_t cue_i16(float s) {
  return core::saturating_cast<int16_t>(std::clamp(s * 32768.0f, -32768.0f, 32767.0f));
}

// Null for formats a cue cannot be played in.
platform::OutputFillHandler cue_filler(platform::SampleFormat format, std::vector<float> cue,
                                       uint16_t channels) {
  CueSource source{std::move(cue), 0, std::max<std::size_t>(channels, 1)};
  switch (format) {
    case platform::SampleFormat::F32:
      return [source = std::move(source)](platform::OutputBuffer buffer) mutable {
        if (auto* out = std::get_if<std::span<float>>(&buffer)) source.fill(*out, [](float s) { return s; });
      };
    case platform::SampleFormat::I16:
      return [source = std::move(source)](platform::OutputBuffer buffer) mutable {
        if (auto* out = std::get_if<std::span<int16_t>>(&buffer)) source.fill(*out, cue_i16);
      };
    case platform::SampleFormat::U16:
      return [source = std::move(source)](platform::OutputBuffer buffer) mutable {
        if (auto* out = std::get_if<std::span<uint16_t>>(&buffer)) {
          source.fill(*out, [](float s) { return static_cast<uint16_t>(cue_i16(s) + 32768); });
        }
      };
    default:
      return {};
  }
}

core::Status play_cue_on_device(platform::AudioHost& host, core::Clock& clock,
                                const std::optional<std::string>& device_name, CueKind kind) {
  const OutputFillMaker make_fill = [kind](const platform::StreamConfig& config) {
    return cue_filler(config.format, render_cue(kind, config.rate_hz), config.channels);
  };
  platform::StreamErrorHandler on_error = [](const platform::StreamError& error) {
    core::log::warn(kCuesLogTarget, fmt::format("cue stream error: {}", error.to_string()));
  };
  MURMELO_TRY_ASSIGN(
      OpenedOutputStream out,
      open_output_stream(host, device_name, make_fill, std::move(on_error),
                         {.unsupported_format = "unsupported output format ", .play = "play"}));
  // Nothing signals the end of the cue: the fixed pause covers it, then playback stops wherever it is.
  clock.sleep_for(kCuePause);
  out.stream.reset();
  return {};
}

}  // namespace

void play_cue(platform::AudioHost& host, core::Clock& clock, const std::optional<std::string>& device_name,
              CueKind kind) {
  if (core::Status played = play_cue_on_device(host, clock, device_name, kind); !played) {
    core::log::warn(kCuesLogTarget, fmt::format("cue: {}", played.error().to_string()));
  }
}

}  // namespace murmelo::audio
