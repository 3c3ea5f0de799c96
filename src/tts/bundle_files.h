// The voice bundle's JSON files: the model configuration (tts.json), the character index
// (unicode_indexer.json) and the voice style files, read strictly, with the loader's error texts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace murmelo::tts {

struct AeConfig {
  int32_t sample_rate = 0;      // Hz of the waveform the vocoder produces
  int32_t base_chunk_size = 0;  // samples per latent frame before compression
  bool operator==(const AeConfig&) const = default;
};

struct TtlConfig {
  int32_t chunk_compress_factor = 0;
  int32_t latent_dim = 0;
  bool operator==(const TtlConfig&) const = default;
};

struct TtsConfig {
  AeConfig ae;
  TtlConfig ttl;
  bool operator==(const TtsConfig&) const = default;
};

// A three-dimensional f32 array in row-major order.
struct Array3 {
  std::array<size_t, 3> shape{};
  std::vector<float> data;
  bool operator==(const Array3&) const = default;
};

// One component of a style file as written: the numbers of `data` in reading order (the nesting is not
// kept; only their count is compared with the shape) and the declared shape.
struct StyleComponent {
  std::vector<float> data;
  std::vector<uint64_t> dims;
};

struct VoiceStyleData {
  StyleComponent style_ttl;
  StyleComponent style_dp;
};

// A loaded voice: the style inputs of the text encoder and vector estimator (ttl) and of the duration
// predictor (dp).
struct VoiceStyle {
  Array3 style_ttl;
  Array3 style_dp;
};

// Parsers of the file contents. Errors carry the reader's message with line and column.
core::Result<TtsConfig> parse_tts_config(std::string_view bytes);
core::Result<std::vector<int64_t>> parse_unicode_indexer(std::string_view bytes);
core::Result<VoiceStyleData> parse_voice_style(std::string_view bytes);

// The shape check and conversion of one style component: "voice style component expected 3 dims, got N"
// or "voice style shape [a, b, c] mismatch: …".
core::Result<Array3> style_component_to_array(const StyleComponent& component);

// The files: "open {path}" with the system's error, or "parse {path}" with the reader's message.
core::Result<TtsConfig> read_tts_config(const std::filesystem::path& path);
core::Result<std::vector<int64_t>> read_unicode_indexer(const std::filesystem::path& path);

// A style file and its two arrays (style_ttl converted first): "open voice style {path}" or "parse voice
// style {path}"; conversion errors unchanged, without the path.
core::Result<VoiceStyle> read_voice_style(const std::filesystem::path& path);

}  // namespace murmelo::tts
