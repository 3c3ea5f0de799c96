// Playing an utterance: the sample queue between the synthesis run and the output stream, the stream's
// fill handlers (volume, channels, sample format), and opening the output on the chosen device.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "core/cancel.h"
#include "core/error.h"
#include "platform/audio_host.h"

namespace murmelo::tts {

// One utterance's queue of mono samples at the device rate. The synthesis run appends and finally sets
// `done`; the fill handler takes from the front. Held only while samples move.
struct TtsPlayer {
  std::mutex mutex;
  std::deque<float> samples;
  bool done = false;  // the run will append nothing more
};

// The engine's volume, read by every fill handler of the engine at each call.
using VolumeCell = std::shared_ptr<std::atomic<float>>;
// Set by the fill handler once the run is done and the queue has run dry.
using FinishedFlag = std::shared_ptr<std::atomic<bool>>;

// What a stream's fill handler works with.
struct FillContext {
  core::CancelFlag stop;  // the utterance's stop flag: silence from then on
  std::shared_ptr<TtsPlayer> player;
  FinishedFlag finished;
  VolumeCell volume;
  uint16_t channels = 1;
};

// The fill handlers: one mono sample per frame, scaled by the volume (clamped to 0..1), copied to every
// channel; a last partial frame and frames without a sample are silent. Float is written unclipped;
// 16-bit formats are clipped to ±1 and scaled by 32767 (unsigned: plus 32768).
void fill_output_f32(const FillContext& ctx, std::span<float> out);
void fill_output_i16(const FillContext& ctx, std::span<int16_t> out);
void fill_output_u16(const FillContext& ctx, std::span<uint16_t> out);

// The current utterance's output, kept in the engine until the next stop.
struct TtsPlayback {
  std::unique_ptr<platform::AudioStream> stream;
  core::CancelFlag stop;
  std::shared_ptr<TtsPlayer> player;
};

// Stops an utterance's output: sets its stop flag, empties its queue, closes its stream (waiting for the
// stream's thread to end).
void stop_tts_playback(TtsPlayback playback);

struct OpenedOutput {
  std::unique_ptr<platform::AudioStream> stream;
  std::shared_ptr<TtsPlayer> player;
  platform::StreamConfig config;
};

// Opens and starts a stream on the device called `device_name` (else the default) in its default
// configuration, fed from a new empty player. Errors: "no default output device",
// "default_output_config: …", "unsupported output sample format: …", "build_output_stream: …",
// "output stream play: …".
core::Result<OpenedOutput> open_output(platform::AudioHost& host,
                                       const std::optional<std::string>& device_name,
                                       const VolumeCell& volume, const core::CancelFlag& stop,
                                       const FinishedFlag& finished);

}  // namespace murmelo::tts
