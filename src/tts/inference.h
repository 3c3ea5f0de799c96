// One chunk of text to a waveform: text preparation, token ids, and the four stages of the voice model
// (duration predictor, text encoder, eight denoising steps of the vector estimator, vocoder).
#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <string_view>
#include <vector>

#include "core/cancel.h"
#include "core/error.h"
#include "tts/bundle_files.h"
#include "tts/models.h"

namespace murmelo::tts {

inline constexpr int DENOISING_STEPS = 8;

struct ChunkAudio {
  std::vector<float> samples;  // at the model's output rate
  float seconds = 0.0f;        // the predicted length after the pace, 0 when the predictor gave none
};

// The token id of every code point of `tagged`: the index entry at the code point, -1 beyond the index.
std::vector<int64_t> text_to_ids(std::string_view tagged, std::span<const int64_t> index);

struct NoisyLatent {
  Array3 noisy_latent;  // [B, C, L]: standard-normal noise, zero outside each item's length
  Array3 latent_mask;   // [B, 1, L]: 1.0 inside each item's length
};

// The starting latent for predicted durations (seconds): L frames of base_chunk_size × compress_factor
// samples cover the longest duration; C = latent_dim × compress_factor channels.
NoisyLatent sample_noisy_latent(std::span<const float> durations, int32_t sample_rate,
                                int32_t base_chunk_size, int32_t chunk_compress_factor, int32_t latent_dim,
                                std::mt19937_64& rng);

// The generator of the calling thread, seeded from the system's entropy when the thread first asks.
std::mt19937_64& thread_noise_generator();

// One chunk in one voice at one pace (0.5..2.0, greater is faster). A stop seen before a denoising step
// gives empty audio, not an error. Failures name the stage ("vocoder: …", "extract wav_tts: …").
// The caller holds `models.inference`.
core::Result<ChunkAudio> synthesize_chunk(const TtsModels& models, std::string_view text,
                                          std::string_view language, const VoiceStyle& style, float pace,
                                          const core::CancelFlag& stop);

}  // namespace murmelo::tts
