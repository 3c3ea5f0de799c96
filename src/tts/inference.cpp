/*
 * Turns one chunk of text into samples by passing tensors through four model stages in a fixed
 * order. The predicted duration, divided by the pace, sets the size of a random latent; the
 * encoded text and the style then steer its repeated denoising, and the vocoder turns the result
 * into a waveform. Each stage's output is checked for type, and those reused as three-dimensional
 * arrays also for shape, before the next stage gets them. A failure at any stage ends the chunk
 * with an error, while a stop request ends it with empty audio.
 */
#include "tts/inference.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/numeric.h"
#include "core/unicode.h"
#include "tts/onnx.h"
#include "tts/text_prep.h"

namespace murmelo::tts {
namespace {

// Adding one for a remainder avoids the overflow that a + b - 1 could cause: 7 by 3 gives 2 + 1 =
// 3. `b` must not be zero.
uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

std::array<int64_t, 3> dims_of(const Array3& a) {
  return {static_cast<int64_t>(a.shape[0]), static_cast<int64_t>(a.shape[1]),
          static_cast<int64_t>(a.shape[2])};
}

// `dims` belongs to the caller, so the shape outlives this call. Callers keep it and the array
// unchanged until the stage using the tensor has run.
core::Result<onnx::Value> tensor_of(const Array3& a, std::array<int64_t, 3>& dims) {
  dims = dims_of(a);
  return onnx::tensor_f32(a.data, dims);
}

// A stage's output taken as three-dimensional with the first three dimensions it reports.
core::Result<Array3> as_array3(onnx::TensorF32 tensor, std::string_view name) {
  // More than three dimensions pass only if the first three account for all values: [1, 24, 50, 1]
  // with 1200 values is accepted, [1, 24, 50, 2] with 2400 is not.
  if (tensor.shape.size() < 3) {
    return core::Error(
        fmt::format("output {} has {} dimensions where 3 are needed", name, tensor.shape.size()));
  }
  Array3 out;
  uint64_t count = 1;
  for (size_t i = 0; i < 3; ++i) {
    if (tensor.shape[i] < 0 ||
        __builtin_mul_overflow(count, static_cast<uint64_t>(tensor.shape[i]), &count)) {
      // A negative dimension or an overflowing product gets a count that no data size equals, so
      // both end in the mismatch error below.
      count = std::numeric_limits<uint64_t>::max();
      break;
    }
    out.shape[i] = static_cast<size_t>(tensor.shape[i]);
  }
  if (count != tensor.data.size()) {
    return core::Error(fmt::format("output {} of shape [{}, {}, {}] does not fit its {} values", name,
                                   tensor.shape[0], tensor.shape[1], tensor.shape[2], tensor.data.size()));
  }
  out.data = std::move(tensor.data);
  return out;
}

// Runs one stage and reads its f32 output: "{stage}: …" when the run fails, "extract {output}: …" when the
// output is not an f32 tensor.
core::Result<onnx::TensorF32> run_stage(const onnx::Session& session, std::string_view stage,
                                        std::span<const onnx::NamedInput> inputs, const char* output) {
  core::Result<onnx::Value> value = session.run(inputs, output);
  if (!value) return std::move(value).error().context(std::string(stage));
  core::Result<onnx::TensorF32> tensor = onnx::read_f32(*value);
  if (!tensor) return std::move(tensor).error().context(fmt::format("extract {}", output));
  return tensor;
}

}  // namespace

std::vector<int64_t> text_to_ids(std::string_view tagged, std::span<const int64_t> index) {
  std::vector<int64_t> ids;
  // The byte count is an upper bound, since a code point takes at least one byte.
  ids.reserve(tagged.size());
  for (size_t pos = 0; pos < tagged.size();) {
    uint32_t cp = 0;
    size_t len = core::unicode::decode_at(tagged, pos, cp);
    if (len == 0) {  // prepared text is well-formed; a stray byte counts as U+FFFD
      cp = 0xFFFD;
      len = 1;
    }
    ids.push_back(cp < index.size() ? index[cp] : -1);
    pos += len;
  }
  return ids;
}

// For example, rate 1000, base chunk 20, factor 5 and latent_dim 4 give 100 samples per frame and
// 20 channels. Durations of 0.75 and 0.25 seconds are 750 and 250 samples, so 8 and 3 frames: the
// latent is [2, 20, 8], and the second mask row holds three ones and five zeros.
NoisyLatent sample_noisy_latent(std::span<const float> durations, int32_t sample_rate,
                                int32_t base_chunk_size, int32_t chunk_compress_factor, int32_t latent_dim,
                                std::mt19937_64& rng) {
  // Starting from zero means that no durations, or only negative or NaN ones, give a latent of
  // length 0.
  float max_d = 0.0f;
  for (float d : durations) {
    if (d > max_d) max_d = d;  // NaN compares false and is passed over
  }
  const auto rate = static_cast<float>(sample_rate);
  const uint64_t wav_max = core::saturating_cast<uint64_t>(max_d * rate);
  // The product of two 32-bit factors fits in 64 bits. The lower bound of 1 below keeps the frame
  // division from dividing by zero.
  const int64_t chunk_wide = int64_t{base_chunk_size} * chunk_compress_factor;
  const auto chunk =
      static_cast<uint64_t>(std::clamp<int64_t>(chunk_wide, 1, std::numeric_limits<int32_t>::max()));
  const uint64_t frames = ceil_div(wav_max, chunk);
  // Clamped at zero so that a negative product cannot become a huge size.
  const int64_t channels_wide = int64_t{latent_dim} * chunk_compress_factor;
  const auto channels =
      static_cast<size_t>(std::clamp<int64_t>(channels_wide, 0, std::numeric_limits<int32_t>::max()));
  const size_t batch = durations.size();
  const auto length = static_cast<size_t>(frames);

  NoisyLatent out;
  out.noisy_latent.shape = {batch, channels, length};
  out.latent_mask.shape = {batch, 1, length};
  out.noisy_latent.data.resize(batch * channels * length);
  out.latent_mask.data.assign(batch * length, 0.0f);

  std::normal_distribution<float> normal(0.0f, 1.0f);
  // Noise is drawn for the whole array and cleared afterwards, so the amount drawn depends on the
  // array's shape and not on the lengths of the shorter items.
  for (float& v : out.noisy_latent.data) v = normal(rng);
  for (size_t b = 0; b < batch; ++b) {
    const uint64_t item_frames = ceil_div(core::saturating_cast<uint64_t>(durations[b] * rate), chunk);
    // A NaN duration, passed over by the maximum, still reaches this point; the minimum keeps the
    // fill inside the item's own row.
    const auto inside = static_cast<size_t>(std::min<uint64_t>(item_frames, frames));
    std::fill_n(out.latent_mask.data.begin() + static_cast<std::ptrdiff_t>(b * length), inside, 1.0f);
    for (size_t c = 0; c < channels; ++c) {
      // Row-major offset of channel c of item b: with 20 channels of length 8, item 1, channel 2
      // starts at (20 + 2) * 8 = 176.
      float* row = out.noisy_latent.data.data() + (b * channels + c) * length;
      for (size_t k = inside; k < length; ++k) row[k] = 0.0f;
    }
  }
  return out;
}

// Each thread has its own generator, so drawing needs no lock, and its sequence runs on from one
// chunk to the next. The reference should stay on the thread that asked for it.
std::mt19937_64& thread_noise_generator() {
  thread_local std::mt19937_64 rng = [] {
    std::random_device entropy;
    std::seed_seq seed{entropy(), entropy(), entropy(), entropy()};
    return std::mt19937_64(seed);
  }();
  return rng;
}

// Runs as a batch of one. `pace` is used as a divisor without a check, so the caller has to keep
// it within the documented range.
core::Result<ChunkAudio> synthesize_chunk(const TtsModels& models, std::string_view text,
                                          std::string_view language, const VoiceStyle& style, float pace,
                                          const core::CancelFlag& stop) {
  const std::string tagged = preprocess_text(text, language);
  const std::vector<int64_t> ids = text_to_ids(tagged, models.char_index);
  const auto n = static_cast<int64_t>(ids.size());
  // A single text needs no padding, so every position is marked as valid.
  const std::vector<float> mask(ids.size(), 1.0f);
  const std::array<int64_t, 2> ids_shape{1, n};
  const std::array<int64_t, 3> mask_shape{1, 1, n};
  std::array<int64_t, 3> dp_shape{};
  std::array<int64_t, 3> ttl_shape{};

  MURMELO_TRY_ASSIGN(onnx::Value text_ids, onnx::tensor_i64(ids, ids_shape));
  MURMELO_TRY_ASSIGN(onnx::Value text_mask, onnx::tensor_f32(mask, mask_shape));
  MURMELO_TRY_ASSIGN(onnx::Value style_dp, tensor_of(style.style_dp, dp_shape));
  MURMELO_TRY_ASSIGN(onnx::Value style_ttl, tensor_of(style.style_ttl, ttl_shape));

  const std::array<onnx::NamedInput, 3> dp_inputs{
      {{"text_ids", &text_ids}, {"style_dp", &style_dp}, {"text_mask", &text_mask}}};
  MURMELO_TRY_ASSIGN(onnx::TensorF32 duration,
                     run_stage(*models.duration_predictor, "duration predictor", dp_inputs, "duration"));
  // Done before the latent is sized, so the pace works by changing the frame count: 3 seconds at
  // pace 1.5 become 2. The seconds reported at the end include it too.
  for (float& d : duration.data) d /= pace;

  const std::array<onnx::NamedInput, 3> te_inputs{
      {{"text_ids", &text_ids}, {"style_ttl", &style_ttl}, {"text_mask", &text_mask}}};
  MURMELO_TRY_ASSIGN(onnx::TensorF32 emb_tensor,
                     run_stage(*models.text_encoder, "text encoder", te_inputs, "text_emb"));
  MURMELO_TRY_ASSIGN(Array3 emb, as_array3(std::move(emb_tensor), "text_emb"));

  NoisyLatent start = sample_noisy_latent(
      duration.data, models.config.ae.sample_rate, models.config.ae.base_chunk_size,
      models.config.ttl.chunk_compress_factor, models.config.ttl.latent_dim, thread_noise_generator());
  // Takes only the noise; the mask stays in `start` and is read from there below.
  Array3 latent = std::move(start.noisy_latent);

  std::array<int64_t, 3> emb_shape{};
  std::array<int64_t, 3> latent_mask_shape{};
  const std::array<float, 1> total{static_cast<float>(DENOISING_STEPS)};
  const std::array<int64_t, 1> scalar_shape{1};
  // These inputs are the same in every denoising step, so they are built once outside the loop.
  MURMELO_TRY_ASSIGN(onnx::Value text_emb, tensor_of(emb, emb_shape));
  MURMELO_TRY_ASSIGN(onnx::Value latent_mask, tensor_of(start.latent_mask, latent_mask_shape));
  MURMELO_TRY_ASSIGN(onnx::Value total_step, onnx::tensor_f32(total, scalar_shape));

  for (int step = 0; step < DENOISING_STEPS; ++step) {
    // A stop during the first two stages is noticed here at step 0. One that arrives during the
    // last step or the vocoder is not looked for, and the finished audio is returned.
    if (stop.is_cancelled()) return ChunkAudio{};
    std::array<int64_t, 3> latent_shape{};
    // Steps are passed counting from zero, so the model sees 0 to 7 with a total of 8.
    const std::array<float, 1> current{static_cast<float>(step)};
    MURMELO_TRY_ASSIGN(onnx::Value noisy, tensor_of(latent, latent_shape));
    MURMELO_TRY_ASSIGN(onnx::Value current_step, onnx::tensor_f32(current, scalar_shape));
    const std::array<onnx::NamedInput, 7> ve_inputs{{{"noisy_latent", &noisy},
                                                     {"text_emb", &text_emb},
                                                     {"style_ttl", &style_ttl},
                                                     {"latent_mask", &latent_mask},
                                                     {"text_mask", &text_mask},
                                                     {"current_step", &current_step},
                                                     {"total_step", &total_step}}};
    MURMELO_TRY_ASSIGN(onnx::TensorF32 denoised,
                       run_stage(*models.vector_estimator, "vector estimator", ve_inputs, "denoised_latent"));
    // The output becomes the next step's input. The old latent may be replaced here because the
    // run that read it through `noisy` has finished.
    MURMELO_TRY_ASSIGN(latent, as_array3(std::move(denoised), "denoised_latent"));
  }

  std::array<int64_t, 3> final_shape{};
  // Built anew because the last step replaced the latent's data and possibly its shape.
  MURMELO_TRY_ASSIGN(onnx::Value final_latent, tensor_of(latent, final_shape));
  const std::array<onnx::NamedInput, 1> voc_inputs{{{"latent", &final_latent}}};
  MURMELO_TRY_ASSIGN(onnx::TensorF32 wav, run_stage(*models.vocoder, "vocoder", voc_inputs, "wav_tts"));

  ChunkAudio audio;
  audio.samples = std::move(wav.data);
  // This is the predicted length, not one computed from the sample count, so the two need not
  // agree exactly. The first entry is the one that belongs to this single-item batch.
  audio.seconds = duration.data.empty() ? 0.0f : duration.data.front();
  return audio;
}

}  // namespace murmelo::tts
