/*
 * Picks a voice row for a language code by trying the full code, then its base, then the default,
 * and builds the path of a voice's style file.
 */
#include "tts/voices.h"

#include <algorithm>
#include <optional>

#include "core/unicode.h"
#include "core/utf8.h"

namespace murmelo::tts {
namespace {

std::string normalize_code(std::string_view code) {
  return core::utf8::ascii_lower(core::unicode::trim(code));
}

std::optional<int32_t> first_match(const std::map<std::string, int32_t>& by_language,
                                   const std::string& code) {
  for (const auto& [key, voice] : by_language) {
    if (normalize_code(key) == code) return voice;
  }
  return std::nullopt;
}

}  // namespace

std::filesystem::path voice_style_path(const std::filesystem::path& folder, std::string_view name) {
  return folder / (std::string(name) + ".json");
}

int32_t voice_for_language(const std::map<std::string, int32_t>& by_language, int32_t default_voice,
                           std::string_view code) {
  const std::string wanted = normalize_code(code);
  // "pt_BR" is looked up as "pt_br", then as "pt"; without a separator the base is the whole code.
  const std::string base = wanted.substr(0, wanted.find_first_of("_-"));
  std::optional<int32_t> chosen = first_match(by_language, wanted);
  if (!chosen) chosen = first_match(by_language, base);
  // The clamp also covers configured values: 12 becomes 9 and -1 becomes 0, so the result can
  // index TTS_VOICES.
  return std::clamp(chosen.value_or(default_voice), 0, static_cast<int32_t>(TTS_VOICES.size()) - 1);
}

}  // namespace murmelo::tts
