/*
 * Moves an utterance's samples from its queue to the audio device. open_output() makes an empty
 * player and picks a handler for the device's sample format; the stream then calls that handler,
 * whose fill() drains the queue, applies the volume and raises `finished` at the end. The player's
 * mutex guards the queue, while stop, volume and finished are shared with the engine without it.
 * stop_tts_playback() relies on that split to silence the output before it waits for the stream.
 */
#include "tts/playback.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "audio/devices.h"
#include "core/log.h"
#include "core/wav.h"
#include "tts/log_targets.h"

namespace murmelo::tts {
namespace {

// The shared walk of the three handlers; `convert` turns a scaled sample into the format's value.
template <class T, class Convert>
void fill(const FillContext& ctx, std::span<T> out, T silence, Convert convert) {
  // A stopped utterance leaves the queue alone and does not raise `finished`.
  if (ctx.stop.is_cancelled()) {
    std::fill(out.begin(), out.end(), silence);
    return;
  }
  // Avoids a division by zero when the channel count is 0.
  const size_t channels = std::max<size_t>(ctx.channels, 1);
  const size_t frames = out.size() / channels;
  // Samples are moved here under the lock and converted after it, so the synthesis run waits as
  // little as possible. Frames the queue cannot fill stay 0.
  std::vector<float> frame(frames, 0.0f);
  {
    std::lock_guard lock(ctx.player->mutex);
    const size_t take = std::min(frames, ctx.player->samples.size());
    std::copy_n(ctx.player->samples.begin(), take, frame.begin());
    ctx.player->samples.erase(ctx.player->samples.begin(),
                              ctx.player->samples.begin() + static_cast<std::ptrdiff_t>(take));
    // Tested under the lock, so no append can slip in between. An empty queue alone means only
    // that synthesis is behind.
    if (ctx.player->done && ctx.player->samples.empty()) ctx.finished->store(true, std::memory_order_release);
  }
  float volume = ctx.volume->load(std::memory_order_relaxed);
  // NaN is handled apart because std::clamp would pass it through.
  volume = std::isnan(volume) ? 0.0f : std::clamp(volume, 0.0f, 1.0f);
  // With 5 values and 2 channels there are 2 whole frames; the third round starts at 4 and writes
  // one silent value.
  for (size_t start = 0, i = 0; start < out.size(); start += channels, ++i) {
    const T value = convert(i < frames ? frame[i] * volume : 0.0f);
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(start),
              out.begin() + static_cast<std::ptrdiff_t>(std::min(out.size(), start + channels)), value);
  }
}

}  // namespace

void fill_output_f32(const FillContext& ctx, std::span<float> out) {
  fill(ctx, out, 0.0f, [](float v) { return v; });
}

void fill_output_i16(const FillContext& ctx, std::span<int16_t> out) {
  fill(ctx, out, int16_t{0}, core::pcm16_from_float);
}

void fill_output_u16(const FillContext& ctx, std::span<uint16_t> out) {
  // Silence in unsigned samples is the midpoint 32768, not 0; -1 maps to 1 and +1 to 65535.
  fill(ctx, out, uint16_t{32768},
       [](float v) { return static_cast<uint16_t>(core::pcm16_from_float(v) + 32768); });
}

void stop_tts_playback(TtsPlayback playback) {
  // Cancelled first, so handler calls from here on write silence. The lock below is released
  // before the stream is closed: a handler waiting for it would otherwise block the join.
  playback.stop.cancel();
  {
    std::lock_guard lock(playback.player->mutex);
    playback.player->samples.clear();
  }
  playback.player.reset();
  playback.stream.reset();  // joins the stream's thread
}

core::Result<OpenedOutput> open_output(platform::AudioHost& host,
                                       const std::optional<std::string>& device_name,
                                       const VolumeCell& volume, const core::CancelFlag& stop,
                                       const FinishedFlag& finished) {
  auto player = std::make_shared<TtsPlayer>();
  const audio::OutputFillMaker make_fill =
      [&](const platform::StreamConfig& config) -> platform::OutputFillHandler {
    // Each handler keeps its own copy of this context, so the player and flags live as long as the
    // stream may call it.
    FillContext ctx{stop, player, finished, volume, config.channels};
    switch (config.format) {
      case platform::SampleFormat::F32:
        return [ctx](platform::OutputBuffer buffer) {
          if (auto* b = std::get_if<std::span<float>>(&buffer)) fill_output_f32(ctx, *b);
        };
      case platform::SampleFormat::I16:
        return [ctx](platform::OutputBuffer buffer) {
          if (auto* b = std::get_if<std::span<int16_t>>(&buffer)) fill_output_i16(ctx, *b);
        };
      case platform::SampleFormat::U16:
        return [ctx](platform::OutputBuffer buffer) {
          if (auto* b = std::get_if<std::span<uint16_t>>(&buffer)) fill_output_u16(ctx, *b);
        };
      // An empty handler marks a format without a converter.
      default:
        return {};
    }
  };
  platform::StreamErrorHandler on_error = [](const platform::StreamError& error) {
    core::log::error(audio::kTtsLogTarget, fmt::format("tts output stream error: {}", error.to_string()));
  };
  MURMELO_TRY_ASSIGN(audio::OpenedOutputStream opened,
                     audio::open_output_stream(host, device_name, make_fill, std::move(on_error),
                                               {.unsupported_format = "unsupported output sample format: ",
                                                .play = "output stream play"}));
  return OpenedOutput{std::move(opened.stream), std::move(player), opened.config};
}

}  // namespace murmelo::tts
