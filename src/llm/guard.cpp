/*
 * Decides whether a model reply may stand in for the user's words, and cuts long text into chunks
 * for the model. Both sides of a comparison are first normalized; the checks then run from cheap
 * to costly: empty, echo of the prompt material, length, and last the content words. The first
 * check that fails gives the reason, and some checks accept early and skip the rest. The chunker
 * splits into sentences, breaks up the overlong ones and packs the pieces together again.
 */
#include "llm/guard.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <unordered_set>

#include "core/unicode.h"
#include "llm/prompts.h"

namespace murmelo::llm {
namespace {

// Indexed by the numeric value of GuardReason, so the order must follow the enum: ScaffoldEcho is
// 3 and gives "scaffold-echo". A value past the end makes at() throw.
constexpr std::array<std::string_view, 6> kReasonTexts = {"empty",         "collapsed",    "inflated",
                                                          "scaffold-echo", "content-loss", "phrase-dropped"};

constexpr std::array<std::string_view, 11> kFillerWords = {
    "like", "okay", "yeah", "well", "just", "know", "mean", "right", "actually", "basically", "literally"};

// Counted in bytes of the normalized candidate, whereas the length and word limits below count
// characters.
constexpr std::size_t kEchoMinBytes = 8;
constexpr std::size_t kRatioFreeDifference = 24;
constexpr float kCollapseRatio = 0.45f;
constexpr float kCustomCollapseRatio = 0.15f;
constexpr float kInflateRatio = 1.8f;
constexpr std::size_t kMinContentWords = 3;
constexpr float kMinCoverage = 0.55f;
constexpr std::size_t kPhraseWords = 3;
constexpr std::size_t kMinWordChars = 4;

// Calls `fn(cp, bytes)` for each character; ill-formed bytes come through one at a time as U+FFFD.
template <class F>
void for_each_char(std::string_view text, F&& fn) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    uint32_t cp = 0;
    std::size_t len = core::unicode::decode_at(text, pos, cp);
    // Setting the length to one also guarantees that the loop moves on.
    if (len == 0) {
      cp = 0xFFFD;
      len = 1;
    }
    fn(cp, text.substr(pos, len));
    pos += len;
  }
}

bool is_word_char(uint32_t cp) {
  if (cp < 0x80) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == '\'';
  }
  return core::unicode::is_alphanumeric(cp);
}

bool is_filler(std::string_view word) {
  for (const std::string_view filler : kFillerWords) {
    if (word == filler) return true;
  }
  return false;
}

// Packs `items` in order into buffers of at most `limit` characters joined by single spaces; an item that
// does not fit starts the next buffer, an item longer than the limit stands alone.
std::vector<std::string> pack(const std::vector<std::string>& items, std::size_t limit) {
  std::vector<std::string> out;
  std::string buffer;
  std::size_t buffer_chars = 0;
  for (const std::string& item : items) {
    const std::size_t item_chars = char_count(item);
    if (buffer.empty()) {
      buffer = item;
      // The one taken off the limit is the joining space: with a limit of 400, items of 200 and
      // 199 characters make exactly 400 and fit, 200 and 200 do not. The limit must be at least 1,
      // or the subtraction wraps.
      buffer_chars = item_chars;
    } else if (buffer_chars + item_chars <= limit - 1) {
      buffer += ' ';
      buffer += item;
      buffer_chars += 1 + item_chars;
    } else {
      out.push_back(std::move(buffer));
      buffer = item;
      buffer_chars = item_chars;
    }
  }
  if (!buffer.empty()) out.push_back(std::move(buffer));
  return out;
}

}  // namespace

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) {
    // Skips UTF-8 continuation bytes, those of the form 10xxxxxx, so a two-byte "é" counts once.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string_view guard_reason_text(GuardReason reason) {
  return kReasonTexts.at(static_cast<std::size_t>(reason));
}

namespace cleanup {

std::string normalize_for_compare(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::string_view run;  // the current run of other characters, lower-cased as a whole
  const char* run_start = nullptr;
  bool pending_space = false;
  auto flush = [&] {
    if (run_start == nullptr) return;
    // A space is written only between two runs: leading white space finds out empty, and trailing
    // white space is never followed by a flush with a run. "  Hello\n World " becomes "hello
    // world".
    if (pending_space && !out.empty()) out += ' ';
    out += core::unicode::to_lower(run);
    run_start = nullptr;
    pending_space = false;
  };
  for_each_char(text, [&](uint32_t cp, std::string_view bytes) {
    if (core::unicode::is_white_space(cp)) {
      flush();
      pending_space = true;
      return;
    }
    if (run_start == nullptr) {
      run_start = bytes.data();
      run = bytes;
    } else {
      // White space ends a run, so its characters lie side by side in text and one view from the
      // first to the current one covers them.
      run = std::string_view(run_start, static_cast<std::size_t>(bytes.data() + bytes.size() - run_start));
    }
  });
  flush();
  return out;
}

std::vector<std::string> word_list(std::string_view text) {
  std::vector<std::string> words;
  std::string piece;  // letters and digits of the current word
  auto finish = [&] {
    if (piece.empty()) return;
    std::string word = core::unicode::to_lower(piece);
    piece.clear();
    if (char_count(word) < kMinWordChars || is_filler(word)) return;
    words.push_back(std::move(word));
  };
  for_each_char(text, [&](uint32_t cp, std::string_view bytes) {
    if (!is_word_char(cp)) {
      finish();
      return;
    }
    // An apostrophe holds a word together but is not kept: "don't" becomes "dont" and counts,
    // while "it's" becomes "its" and is too short.
    if (cp != '\'') piece += bytes;
  });
  finish();
  return words;
}

}  // namespace cleanup

namespace guard {

std::optional<GuardReason> check_candidate(std::string_view chunk, std::string_view candidate,
                                           const LlmRequest& request, bool custom_prompt_mode) {
  const std::string input = cleanup::normalize_for_compare(chunk);
  const std::string cand = cleanup::normalize_for_compare(candidate);

  if (cand.empty()) {
    if (input.empty()) return std::nullopt;
    return GuardReason::Empty;
  }

  // A candidate that already occurs in the input is the user's own wording, so it is not held
  // against the prompt material even if it appears there as well.
  if (cand.size() > kEchoMinBytes && input.find(cand) == std::string::npos) {
    for (const std::string& material : llm::scaffold_texts(request)) {
      const std::string normalized = cleanup::normalize_for_compare(material);
      if (normalized.empty()) continue;
      if (normalized.find(cand) != std::string::npos) return GuardReason::ScaffoldEcho;
    }
  }

  const std::size_t a = char_count(cand);
  const std::size_t b = char_count(input);
  const std::size_t difference = a > b ? a - b : b - a;
  // Ratios say little about short texts, so a difference of up to 24 characters skips them: "ok"
  // for a 20-character input gets past the length test. With a custom prompt that is already
  // acceptance.
  if (difference <= kRatioFreeDifference) {
    if (custom_prompt_mode) return std::nullopt;
  } else {
    // The divisor is at least 1, which covers an empty input. For 100 input characters, 44 give
    // 0.44 and count as collapsed, 181 give 1.81 and count as inflated; a custom prompt allows
    // down to 15 and has no upper bound.
    const float ratio = static_cast<float>(a) / static_cast<float>(b > 1 ? b : 1);
    if (custom_prompt_mode) {
      if (ratio < kCustomCollapseRatio) return GuardReason::Collapsed;
      return std::nullopt;
    }
    if (ratio < kCollapseRatio) return GuardReason::Collapsed;
    if (ratio > kInflateRatio) return GuardReason::Inflated;
  }

  const std::vector<std::string> required = cleanup::word_list(input);
  // With fewer than three content words, one changed word would swing the coverage too far, so the
  // candidate passes here.
  if (required.size() < kMinContentWords) return std::nullopt;
  const std::vector<std::string> cand_words = cleanup::word_list(cand);
  const std::unordered_set<std::string> present(cand_words.begin(), cand_words.end());
  if (present.empty()) return GuardReason::ContentLoss;

  std::size_t found = 0;
  // Repeated words in the input count each time. Of 10 required words, 5 found give 0.5 and fail,
  // 6 give 0.6 and pass.
  for (const std::string& word : required) found += present.count(word);
  if (static_cast<float>(found) / static_cast<float>(required.size()) < kMinCoverage) {
    return GuardReason::ContentLoss;
  }
  // Catches a gap that coverage misses: if only words 5 to 7 of 10 are absent, coverage is 0.7,
  // yet that window of three has no match and the candidate is refused.
  for (std::size_t i = 0; i + kPhraseWords <= required.size(); ++i) {
    bool any = false;
    for (std::size_t k = 0; k < kPhraseWords; ++k) any = any || present.count(required[i + k]) > 0;
    if (!any) return GuardReason::PhraseDropped;
  }
  return std::nullopt;
}

std::vector<std::string> split_for_llm(std::string_view text) {
  std::vector<std::string> sentences;
  std::string buffer;
  auto end_sentence = [&] {
    std::string trimmed = core::unicode::trim(buffer);
    if (!trimmed.empty()) sentences.push_back(std::move(trimmed));
    buffer.clear();
  };
  for_each_char(text, [&](uint32_t cp, std::string_view bytes) {
    buffer += bytes;
    if (cp == '\n' || cp == '!' || cp == '.' || cp == '?' || cp == 0x2026) end_sentence();
  });
  // Takes in the last sentence when the text ends without a closing mark.
  end_sentence();

  std::vector<std::string> pieces;
  for (std::string& sentence : sentences) {
    // A sentence of 401 to 700 characters stays whole here, and pack() then lets it stand alone as
    // a chunk longer than kChunkChars.
    if (char_count(sentence) <= kSentenceChars) {
      pieces.push_back(std::move(sentence));
      continue;
    }
    std::vector<std::string> words;
    std::string word;
    for_each_char(sentence, [&](uint32_t cp, std::string_view bytes) {
      if (core::unicode::is_white_space(cp)) {
        if (!word.empty()) words.push_back(std::move(word));
        // The string has just been moved from, and clear() brings it back to a known empty state.
        word.clear();
      } else {
        word += bytes;
      }
    });
    if (!word.empty()) words.push_back(std::move(word));
    // Each piece is filled with whole words up to 700 characters; a single longer word is not cut.
    for (std::string& p : pack(words, kSentenceChars)) pieces.push_back(std::move(p));
  }
  return pack(pieces, kChunkChars);
}

}  // namespace guard
}  // namespace murmelo::llm
