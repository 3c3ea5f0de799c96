/*
 * Cuts text by falling back to ever finer breaks: chunk_text splits at blank lines,
 * chunk_paragraph at sentence ends, chunk_long_sentence at commas and then between words, and
 * below the paragraph a finer cut is made only for a piece over the limit. Packer joins small
 * neighbours again up to that limit. plan_chunks runs chunk_text on the whole text, then on its
 * first chunk with a smaller limit, then on the remainder of that chunk. The levels append to one
 * output vector, so a level flushes its packer before a finer one writes, which keeps the chunks
 * in text order.
 */
#include "tts/chunking.h"

#include <algorithm>
#include <cstdint>

#include "core/regex.h"
#include "core/unicode.h"

namespace murmelo::tts {
namespace {

// Compiled on first use and kept. White space between the two newlines includes further newlines,
// so several blank lines in a row make one break.
const core::Regex& paragraph_break() {
  static const core::Regex re = core::Regex::compile("\\n\\s*\\n").value();
  return re;
}

const core::Regex& sentence_end() {
  static const core::Regex re = core::Regex::compile("([.!?])\\s+").value();
  return re;
}

// Collects chunks of at most `max_len` bytes from pieces joined with one space; a piece is never split.
class Packer {
 public:
  Packer(size_t max_len, std::vector<std::string>& out) : max_len_(max_len), out_(out) {}

  // The 1 counts the joining space: with a limit of 10, "abcd" and "efghi" share a chunk (4 + 1 +
  // 5), while "efghij" would make 11 and starts a new one. A piece over the limit is still taken
  // whole.
  void add(std::string_view piece) {
    if (!current_.empty() && current_.size() + 1 + piece.size() > max_len_) {
      flush();
      current_.assign(piece);
      return;
    }
    if (!current_.empty()) current_ += ' ';
    current_.append(piece);
  }

  // Has to follow the last add, or the final chunk is lost. The clear is needed because a
  // moved-from string has unspecified content.
  void flush() {
    if (!current_.empty()) out_.push_back(std::move(current_));
    current_.clear();
  }

 private:
  size_t max_len_;
  std::vector<std::string>& out_;
  std::string current_;
};

// The words of `text`: the pieces between runs of white space.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t start = std::string_view::npos;
  size_t pos = 0;
  while (pos < text.size()) {
    uint32_t cp = 0;
    const size_t len = core::unicode::decode_at(text, pos, cp);
    // A byte that does not decode has length 0 and counts as one byte of a word, so the loop still
    // advances.
    const bool space = len != 0 && core::unicode::is_white_space(cp);
    if (space && start != std::string_view::npos) {
      words.push_back(text.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = pos;
    }
    pos += len == 0 ? 1 : len;
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

// An over-long sentence: packed by its comma parts, an over-long part by its words.
void chunk_long_sentence(std::string_view sentence, size_t max_len, std::vector<std::string>& out) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t comma = sentence.find(','); comma != std::string_view::npos;
       comma = sentence.find(',', start)) {
    parts.push_back(sentence.substr(start, comma + 1 - start));
    start = comma + 1;
  }
  parts.push_back(sentence.substr(start));

  Packer packer(max_len, out);
  for (std::string_view raw : parts) {
    const std::string_view part = core::unicode::trim_if(raw, core::unicode::is_white_space);
    if (part.empty()) continue;
    if (part.size() <= max_len) {
      packer.add(part);
      continue;
    }
    // Emits the parts gathered so far before the word packer writes to the same vector.
    packer.flush();
    Packer words(max_len, out);
    for (std::string_view word : split_words(part)) words.add(word);
    words.flush();
  }
  packer.flush();
}

void chunk_paragraph(std::string_view paragraph, size_t max_len, std::vector<std::string>& out) {
  // A paragraph that fits keeps its inner spacing and line breaks; a longer one is rebuilt with
  // single spaces between its pieces.
  if (paragraph.size() <= max_len) {
    out.emplace_back(paragraph);
    return;
  }
  Packer packer(max_len, out);
  for (const std::string& raw : split_sentences(paragraph)) {
    const std::string_view sentence = core::unicode::trim_if(raw, core::unicode::is_white_space);
    if (sentence.empty()) continue;
    if (sentence.size() <= max_len) {
      packer.add(sentence);
      continue;
    }
    packer.flush();
    chunk_long_sentence(sentence, max_len, out);
  }
  packer.flush();
}

bool ends_with_abbreviation(std::string_view candidate) {
  return std::any_of(SENTENCE_ABBREVIATIONS.begin(), SENTENCE_ABBREVIATIONS.end(),
                     [candidate](std::string_view a) { return candidate.ends_with(a); });
}

}  // namespace

// `last` is where the open sentence starts and `search` where the next mark is sought; an
// abbreviation moves only `search`. In "Dr. Lee came. He sat." the match after "Dr." is passed
// over, the next one yields "Dr. Lee came. ", and "He sat." is added as the tail because no white
// space follows its full stop.
std::vector<std::string> split_sentences(std::string_view paragraph) {
  std::vector<std::string> sentences;
  size_t last = 0;
  size_t search = 0;
  while (search <= paragraph.size()) {
    const auto match = sentence_end().find(paragraph, search);
    if (!match) break;
    search = match->end();
    const size_t mark = match->start();
    // White space before the mark is dropped for the test, so "etc ." is also recognised as
    // "etc.".
    std::string candidate(
        core::unicode::trim_end_if(paragraph.substr(last, mark - last), core::unicode::is_white_space));
    candidate += paragraph[mark];
    if (ends_with_abbreviation(candidate)) continue;
    sentences.emplace_back(paragraph.substr(last, match->end() - last));
    last = match->end();
  }
  if (last < paragraph.size()) sentences.emplace_back(paragraph.substr(last));
  if (sentences.empty()) sentences.emplace_back(paragraph);
  return sentences;
}

std::vector<std::string> chunk_text(std::string_view text, size_t max_len) {
  std::vector<std::string> chunks;
  const std::string_view trimmed = core::unicode::trim_if(text, core::unicode::is_white_space);
  if (trimmed.empty()) return chunks;

  size_t start = 0;
  auto take_paragraph = [&](std::string_view piece) {
    const std::string_view paragraph = core::unicode::trim_if(piece, core::unicode::is_white_space);
    if (!paragraph.empty()) chunk_paragraph(paragraph, max_len, chunks);
  };
  for (auto match = paragraph_break().find(trimmed); match; match = paragraph_break().find(trimmed, start)) {
    take_paragraph(trimmed.substr(start, match->start() - start));
    start = match->end();
  }
  take_paragraph(trimmed.substr(start));

  std::erase_if(chunks, [](const std::string& c) {
    return core::unicode::trim_if(c, core::unicode::is_white_space).empty();
  });
  return chunks;
}

// With limits of 300 and 75, a first chunk of 280 bytes whose first piece takes 70 becomes that
// piece plus one chunk of about 209. The first chunk lies within one paragraph and later chunks
// are appended unmerged, so no paragraphs are joined.
std::vector<std::string> plan_chunks(std::string_view text, std::string_view language) {
  const bool cjk = language == "ko" || language == "ja";
  const size_t max_len = cjk ? MAX_CHUNK_BYTES_KO_JA : MAX_CHUNK_BYTES;
  const size_t first_len = cjk ? FIRST_CHUNK_BYTES_KO_JA : FIRST_CHUNK_BYTES;

  std::vector<std::string> chunks = chunk_text(text, max_len);
  if (chunks.empty() || chunks.front().size() <= first_len) return chunks;
  std::vector<std::string> sub = chunk_text(chunks.front(), first_len);
  // One piece means there was no place to cut, as with a single long word, so the first plan
  // stands.
  if (sub.size() < 2) return chunks;

  std::vector<std::string> plan;
  plan.push_back(std::move(sub.front()));
  std::string rest;
  for (size_t i = 1; i < sub.size(); ++i) {
    if (i > 1) rest += ' ';
    rest += sub[i];
  }
  for (std::string& c : chunk_text(rest, max_len)) plan.push_back(std::move(c));
  for (size_t i = 1; i < chunks.size(); ++i) plan.push_back(std::move(chunks[i]));
  return plan;
}

}  // namespace murmelo::tts
