/*
 * Turns one utterance's text into queued audio. spawn_synthesis moves the inputs into a pool task,
 * run_synthesis binds the locked models into a chunk synthesizer, and run_chunks trims, resamples
 * and appends each planned chunk. The player's queue and done flag are shared state, touched here
 * only under its mutex. A stop is noticed between chunks and while waiting for room, and is also
 * passed to each chunk's synthesis.
 */
#include "tts/synthesis.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "core/log.h"
#include "core/numeric.h"
#include "core/panic.h"
#include "tts/chunking.h"
#include "tts/log_targets.h"

namespace murmelo::tts {
namespace {

// Waits while the queue is more than `room` samples ahead of the sound; false when stopped meanwhile.
bool wait_for_room(TtsPlayer& player, size_t room, const core::CancelFlag& stop, core::Clock& clock) {
  for (;;) {
    {
      // The lock ends with this block, before the sleep, so the queue can be drained while the run
      // waits.
      std::lock_guard lock(player.mutex);
      if (player.samples.size() <= room) return true;
    }
    clock.sleep_for(kRoomPoll, &stop);
    if (stop.is_cancelled()) return false;
  }
}

// A chunk's synthesis with anything thrown turned into its failure, so one bad chunk never ends the run
// without marking the player done.
core::Result<ChunkAudio> guarded(const ChunkSynthesizer& synthesize, std::string_view chunk) {
  try {
    return synthesize(chunk);
  } catch (...) {
    return core::Error(core::panic_payload(std::current_exception()).value_or("the chunk's synthesis threw"));
  }
}

}  // namespace

size_t silence_samples(int32_t device_rate) {
  // At 44100 Hz this gives 13230 samples; a zero or negative rate gives 0, so no gap is queued.
  const float n = static_cast<float>(device_rate) * kChunkGapSeconds;
  return n > 0.0f ? core::saturating_cast<size_t>(n) : 0;
}

size_t trimmed_length(size_t n, float seconds, int32_t model_rate) {
  const float product = seconds * static_cast<float>(model_rate);
  // 1.5 seconds at 24000 Hz keeps 36000 of 40000 samples. NaN fails the comparison and becomes 0
  // without reaching the cast.
  const size_t keep = product > 0.0f ? core::saturating_cast<size_t>(product) : 0;
  return std::min(n, keep);
}

std::vector<float> resample_linear(std::span<const float> samples, int32_t from_hz, int32_t to_hz) {
  std::vector<float> out;
  if (samples.empty() || from_hz <= 0 || to_hz <= 0) return out;
  const double ratio = static_cast<double>(to_hz) / static_cast<double>(from_hz);
  const auto count = core::saturating_cast<size_t>(static_cast<double>(samples.size()) * ratio);
  const size_t last = samples.size() - 1;
  out.resize(count);
  for (size_t j = 0; j < count; ++j) {
    // Maps each output index back to a source position. From 24000 to 48000 Hz, 3 samples become
    // 6: j = 3 reads 1.5, halfway between samples 1 and 2; j = 5 reads 2.5, where both neighbours
    // clamp to the last sample.
    const double p = static_cast<double>(j) / ratio;
    const double k = std::floor(p);
    const auto whole = static_cast<size_t>(k);  // 0 <= p < samples.size(): always in range
    const size_t a = std::min(whole, last);
    const size_t b = std::min(whole + 1, last);
    const auto f = static_cast<float>(p - k);
    out[j] = samples[a] + (samples[b] - samples[a]) * f;
  }
  return out;
}

void run_chunks(std::string_view text, std::string_view language, core::Clock::Instant start,
                int32_t model_rate, int32_t device_rate, const core::CancelFlag& stop, TtsPlayer& player,
                const ChunkSynthesizer& synthesize, core::Clock& clock) {
  const std::vector<std::string> chunks = plan_chunks(text, language);
  const std::vector<float> silence(silence_samples(device_rate), 0.0f);
  const size_t room =
      device_rate > 0 ? static_cast<size_t>(kQueueAheadSeconds) * static_cast<size_t>(device_rate) : 0;

  for (size_t i = 0; i < chunks.size(); ++i) {
    if (stop.is_cancelled()) break;
    if (!wait_for_room(player, room, stop, clock)) break;
    // With room in the queue, wait_for_room returns true without looking at the flag, so a late
    // stop is caught here before synthesis starts.
    if (stop.is_cancelled()) break;

    core::Result<ChunkAudio> audio = guarded(synthesize, chunks[i]);
    if (!audio) {
      core::log::warn(audio::kTtsLogTarget,
                      fmt::format("tts: chunk synthesis failed: {}", audio.error().to_string()));
      continue;
    }
    if (audio->samples.empty()) continue;
    std::vector<float> samples = std::move(audio->samples);
    // Cut before resampling, because the length is computed at the model rate.
    samples.resize(trimmed_length(samples.size(), audio->seconds, model_rate));
    if (device_rate != model_rate && device_rate > 0 && model_rate > 0 && !samples.empty()) {
      samples = resample_linear(samples, model_rate, device_rate);
    }

    {
      std::lock_guard lock(player.mutex);
      // The gap goes in front of a chunk, so no silence trails the last one.
      if (i != 0) player.samples.insert(player.samples.end(), silence.begin(), silence.end());
      player.samples.insert(player.samples.end(), samples.begin(), samples.end());
    }
    if (i == 0) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count();
      core::log::info(kTimingLogTarget,
                      fmt::format("mlo-speak first_audio_ms={} chars={} chunks={} first_chunk_chars={}", ms,
                                  text.size(), chunks.size(), chunks.front().size()));
    }
  }

  std::lock_guard lock(player.mutex);
  player.done = true;
}

void run_synthesis(SynthesisInputs inputs, core::Clock& clock) {
  // Held across all chunks, waits for room included, so another run on the same models starts only
  // after this one ends. As a local it is released before the parameter that keeps the models
  // alive.
  std::lock_guard models_lock(inputs.models->inference);
  const TtsModels& models = *inputs.models;
  const ChunkSynthesizer synthesize = [&](std::string_view chunk) {
    return synthesize_chunk(models, chunk, inputs.language, *inputs.style, inputs.pace, inputs.stop);
  };
  run_chunks(inputs.text, inputs.language, inputs.start, models.sample_rate, inputs.device_rate, inputs.stop,
             *inputs.player, synthesize, clock);
}

void spawn_synthesis(SynthesisInputs inputs, core::Clock& clock, core::BlockingPool& pool) {
  // The clock is captured by reference and must outlive the task.
  core::TaskHandle<void> handle =
      pool.spawn([inputs = std::move(inputs), &clock]() mutable { run_synthesis(std::move(inputs), clock); });
  handle.abandon();
}

}  // namespace murmelo::tts
