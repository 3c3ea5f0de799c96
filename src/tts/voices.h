// The ten voices of the voice bundle and the choice of a voice per language.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace murmelo::tts {

struct TtsVoice {
  std::string_view name;
  std::string_view gender;
};

// The voices; a voice index is a row number.
inline constexpr std::array<TtsVoice, 10> TTS_VOICES = {{{"M1", "male"},
                                                         {"M2", "male"},
                                                         {"M3", "male"},
                                                         {"M4", "male"},
                                                         {"M5", "male"},
                                                         {"F1", "female"},
                                                         {"F2", "female"},
                                                         {"F3", "female"},
                                                         {"F4", "female"},
                                                         {"F5", "female"}}};

// The style file of voice `name` in `folder`: the name with ".json" appended.
std::filesystem::path voice_style_path(const std::filesystem::path& folder, std::string_view name);

// The voice index for a language code: the value of the first key of `by_language` (in key order) equal
// to the code, both trimmed and with ASCII letters in lower case; else of the first key equal to the
// code's base (the code up to its first '-' or '_'); else `default_voice`. Clamped to 0..9.
int32_t voice_for_language(const std::map<std::string, int32_t>& by_language, int32_t default_voice,
                           std::string_view code);

}  // namespace murmelo::tts
