// The synthesis run of one utterance: its chunks synthesised in order, each cut to its predicted length,
// converted to the device rate and queued for playback with a short silence between chunks, never more
// than a few seconds ahead of the sound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.h"
#include "core/clock.h"
#include "core/pool.h"
#include "tts/bundle_files.h"
#include "tts/inference.h"
#include "tts/models.h"
#include "tts/playback.h"

namespace murmelo::tts {

inline constexpr float kChunkGapSeconds = 0.3f;
// The run waits while the queue holds more than this many seconds of audio.
inline constexpr int kQueueAheadSeconds = 6;
inline constexpr auto kRoomPoll = std::chrono::milliseconds(50);

struct SynthesisInputs {
  std::string text;              // trimmed
  std::string language;          // a tag language
  core::Clock::Instant start{};  // the base of the timing line
  std::shared_ptr<TtsModels> models;
  core::CancelFlag stop;
  std::shared_ptr<TtsPlayer> player;
  std::shared_ptr<const VoiceStyle> style;
  int32_t device_rate = 0;
  float pace = 1.0f;
};

// Synthesises one chunk; the run passes the chunk's text.
using ChunkSynthesizer = std::function<core::Result<ChunkAudio>(std::string_view chunk)>;

// The run with the chunk synthesis given: plans the chunks, fills the player, writes the timing line and
// finally marks the player done (also after a stop). `model_rate` is the rate of what `synthesize` returns.
// Holds nothing but what the caller locked.
void run_chunks(std::string_view text, std::string_view language, core::Clock::Instant start,
                int32_t model_rate, int32_t device_rate, const core::CancelFlag& stop, TtsPlayer& player,
                const ChunkSynthesizer& synthesize, core::Clock& clock);

// The whole run: takes the models' inference lock for the utterance and synthesises each chunk with them.
void run_synthesis(SynthesisInputs inputs, core::Clock& clock);

// Starts run_synthesis on `pool` and returns at once; nobody waits for it.
void spawn_synthesis(SynthesisInputs inputs, core::Clock& clock, core::BlockingPool& pool);

// The silence between chunks: the whole part of (device rate × 0.3), computed in f32.
size_t silence_samples(int32_t device_rate);

// How many of `n` samples a chunk keeps: min(n, whole part of seconds × model rate, in f32), 0 for a
// negative or NaN product.
size_t trimmed_length(size_t n, float seconds, int32_t model_rate);

// Linear interpolation from `from_hz` to `to_hz`; starts afresh for every call.
std::vector<float> resample_linear(std::span<const float> samples, int32_t from_hz, int32_t to_hz);

}  // namespace murmelo::tts
