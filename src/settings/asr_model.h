// The speech models the application can recognise with: a settings enumeration, stored by name.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace murmelo::settings {

enum class AsrModel {
  ParakeetEn = 0,
  ParakeetMulti = 1,
  OmniLingual = 2,
  CohereTranscribe = 3,
  WhisperTurbo = 4
};

inline constexpr std::array<AsrModel, 5> kAllAsrModels = {AsrModel::ParakeetEn, AsrModel::ParakeetMulti,
                                                          AsrModel::OmniLingual, AsrModel::CohereTranscribe,
                                                          AsrModel::WhisperTurbo};

inline constexpr std::array<std::string_view, 5> kAsrModelNames = {
    "ParakeetEn", "ParakeetMulti", "OmniLingual", "CohereTranscribe", "WhisperTurbo"};

// The variant name, as settings and console lines print it.
constexpr std::string_view asr_model_name(AsrModel m) { return kAsrModelNames[static_cast<std::size_t>(m)]; }

// The model of that exact name (case-sensitive), if any.
constexpr std::optional<AsrModel> asr_model_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kAsrModelNames.size(); ++i) {
    if (kAsrModelNames[i] == name) return static_cast<AsrModel>(i);
  }
  return std::nullopt;
}

}  // namespace murmelo::settings
