// Cutting a text to be read aloud into the pieces the voice model synthesises one at a time: at paragraph
// breaks, at sentence ends (not after common abbreviations), after commas and between words, with short
// sentences of one paragraph packed together. Lengths are UTF-8 bytes.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace murmelo::tts {

inline constexpr size_t MAX_CHUNK_BYTES = 300;
inline constexpr size_t MAX_CHUNK_BYTES_KO_JA = 120;
inline constexpr size_t FIRST_CHUNK_BYTES = 75;
inline constexpr size_t FIRST_CHUNK_BYTES_KO_JA = 60;

// Endings after which a full stop does not end a sentence (compared byte for byte, case-sensitively).
inline constexpr std::array<std::string_view, 21> SENTENCE_ABBREVIATIONS = {
    "Dr.", "Mr.", "Mrs.", "Ms.",  "Prof.", "Sr.", "Jr.", "St.",  "Ave.", "Rd.",  "Blvd.",
    "Dept.", "Inc.", "Ltd.", "Co.", "Corp.", "etc.", "vs.", "i.e.", "e.g.", "Ph.D."};

// The chunks of `text` for a limit of `max_len` bytes, in order; each trimmed and not empty. Paragraphs
// are never joined; a single word longer than the limit is a chunk of its own.
std::vector<std::string> chunk_text(std::string_view text, size_t max_len);

// The sentence pieces of one paragraph, untrimmed; the whole paragraph when it has no sentence end.
std::vector<std::string> split_sentences(std::string_view paragraph);

// The chunks of one utterance, with a short first chunk so the first audio is ready early. `language` is a
// tag language (tts_language_code); "ko" and "ja" get the smaller limits.
std::vector<std::string> plan_chunks(std::string_view text, std::string_view language);

}  // namespace murmelo::tts
