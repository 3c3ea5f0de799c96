// Text preparation for the voice model: the normalised, tagged form of one chunk, and the language code
// that goes into the tags.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace murmelo::tts {

// The language codes the voice model knows; "na" stands for every other language.
inline constexpr std::array<std::string_view, 32> TTS_LANGUAGES = {
    "en", "ko", "ja", "ar", "bg", "cs", "da", "de", "el", "es", "et", "fi", "fr", "hi", "hr", "hu",
    "id", "it", "lt", "lv", "nl", "pl", "pt", "ro", "ru", "sk", "sl", "sv", "tr", "uk", "vi", "na"};

// The tag language for a language setting: trimmed, ASCII lower case, one of TTS_LANGUAGES, else "na".
// A region-qualified code ("en-US") is not cut down; it becomes "na".
std::string tts_language_code(std::string_view code);

// One chunk rewritten for the model and wrapped in "<lang>…</lang>": compatibility decomposition, emoji
// and decorative symbols removed, typographic dashes and quotes made plain, a few symbols and
// abbreviations spelled out, spacing before punctuation tidied, white space collapsed, and a final full
// stop added when the text does not already end in closing punctuation. `language` must already be one of
// TTS_LANGUAGES; it is inserted unchanged. Pure; never fails.
std::string preprocess_text(std::string_view text, std::string_view language);

}  // namespace murmelo::tts
