/*
 * Turns the raw bytes of a streamed answer into text pieces. A feed appends its bytes to the
 * stream's buffer, take_lines cuts off the complete lines, and take_line checks a line's UTF-8,
 * decodes its JSON and adds non-empty text to the pieces of that read. End marks and reasons stay
 * in the stream object across reads, so one object serves one answer and needs the reads in
 * arrival order. Two free functions, independent of the streams, clean an answer and size a chat
 * request's token limit.
 */
#include "llm/stream_framing.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/json_strict.h"
#include "core/unicode.h"
#include "core/utf8.h"

namespace murmelo::llm {
namespace {

using core::json_strict::RecordShape;
using core::json_strict::TextReader;

// Cuts every complete line off the front of `buffer` and hands it to `take`; stops at the first failure.
template <class F>
core::Status take_lines(std::string& buffer, F&& take) {
  std::size_t start = 0;
  core::Status status;
  for (std::size_t nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n', start)) {
    // The view keeps its line feed and points into the buffer, so it is good only until the erase
    // below; whoever takes the line must copy what it keeps.
    const std::string_view line(buffer.data() + start, nl + 1 - start);
    start = nl + 1;
    status = take(line);
    if (!status) break;
  }
  // Erasing once after the loop keeps the views above valid. The failing line goes too, while
  // lines after it stay: with "a\nb" the buffer is left holding "b".
  buffer.erase(0, start);
  return status;
}

// What one line's text holds once UTF-8 is checked: the line trimmed, or the decoder's complaint.
core::Result<std::string> line_text(std::string_view line) {
  if (!core::utf8::is_valid(line)) {
    // Locate the first bad byte for the message.
    std::size_t valid_up_to = 0;
    // A length of 0 marks the place where no character can be decoded, so the sum is the count of
    // good bytes: 2 for "ab" followed by 0xFF.
    while (valid_up_to < line.size()) {
      uint32_t cp = 0;
      const std::size_t len = core::unicode::decode_at(line, valid_up_to, cp);
      if (len == 0) break;
      valid_up_to += len;
    }
    return core::Error(fmt::format("invalid UTF-8 sequence after {} valid bytes", valid_up_to));
  }
  return core::unicode::trim(line);
}

struct ChunkChoice {
  std::optional<std::string> content;
  std::optional<std::string> finish_reason;
};

constexpr std::array<std::string_view, 1> kDeltaKeys = {"content"};
constexpr RecordShape kDeltaShape{"struct ChunkDelta", "struct ChunkDelta with 1 element", kDeltaKeys, 0};
// The order of the keys gives the field numbers read_choice tests: 0 is the delta, 1 the finish
// reason.
constexpr std::array<std::string_view, 2> kChoiceKeys = {"delta", "finish_reason"};
constexpr RecordShape kChoiceShape{"struct ChunkChoice", "struct ChunkChoice with 2 elements", kChoiceKeys,
                                   0};
constexpr std::array<std::string_view, 1> kChunkKeys = {"choices"};
constexpr RecordShape kChunkShape{"struct ChatChunk", "struct ChatChunk with 1 element", kChunkKeys, 0};

bool read_choice(TextReader& reader, ChunkChoice& out) {
  uint64_t seen = 0;
  return reader.read_record(
      kChoiceShape,
      [&](std::size_t field) {
        if (field == 1) return reader.read_optional_string(out.finish_reason);
        uint64_t delta_seen = 0;
        return reader.read_record(
            kDeltaShape, [&](std::size_t) { return reader.read_optional_string(out.content); }, delta_seen);
      },
      seen);
}

// The first choice of a chat chunk; nothing when the chunk has none.
core::Result<std::optional<ChunkChoice>> decode_chat_chunk(std::string_view payload) {
  TextReader reader(payload);
  std::optional<ChunkChoice> first;
  uint64_t seen = 0;
  reader.read_record(
      kChunkShape,
      [&](std::size_t) {
        return reader.read_seq([&] {
          ChunkChoice choice;
          if (!read_choice(reader, choice)) return false;
          // Later choices are still read, to bring the reader to the end of the list, but their
          // text is dropped.
          if (!first) first = std::move(choice);
          return true;
        });
      },
      seen);
  // The results of the reads above are not looked at; a decoding failure becomes an error here.
  if (!reader.finish()) return core::Error(reader.error_text());
  return first;
}

constexpr std::array<std::string_view, 2> kGenerateKeys = {"response", "done_reason"};
constexpr RecordShape kGenerateShape{"struct OllamaStreamChunk", "struct OllamaStreamChunk with 2 elements",
                                     kGenerateKeys, 0b01};

}  // namespace

FramedRead SseChatStream::feed(std::string_view bytes) {
  buffer_.append(bytes);
  FramedRead read;
  core::Status status =
      take_lines(buffer_, [&](std::string_view line) { return take_line(line, read.pieces); });
  if (!status) {
    // Only the pieces are taken back: a finish reason or end mark set by an earlier line of this
    // read remains.
    read.pieces.clear();
    read.error = std::move(status).error();
  }
  return read;
}

core::Status SseChatStream::take_line(std::string_view raw, std::vector<std::string>& pieces) {
  core::Result<std::string> text = line_text(raw);
  if (!text) return std::move(text).error().context("sse stream not utf-8");
  const std::string& line = *text;
  // Blank separator lines and other event-stream fields, such as "event:", are passed over without
  // an error.
  if (line.size() < 5 || !line.starts_with("data:")) return {};
  // The space after the colon is optional in server-sent events, so the payload is trimmed rather
  // than cut at a fixed place.
  const std::string payload = core::unicode::trim(std::string_view(line).substr(5));
  if (payload == "[DONE]") {
    done_ = true;
    return {};
  }
  core::Result<std::optional<ChunkChoice>> chunk = decode_chat_chunk(payload);
  if (!chunk) return std::move(chunk).error().context("sse chunk decode failed");
  // An empty list of choices carries no text and is not an error.
  if (!chunk->has_value()) return {};
  ChunkChoice& choice = **chunk;
  if (choice.finish_reason && !choice.finish_reason->empty())
    finish_reason_ = std::move(choice.finish_reason);
  if (choice.content && !choice.content->empty()) pieces.push_back(std::move(*choice.content));
  return {};
}

FramedRead NdjsonGenerateStream::feed(std::string_view bytes) {
  buffer_.append(bytes);
  FramedRead read;
  core::Status status =
      take_lines(buffer_, [&](std::string_view line) { return take_line(line, read.pieces); });
  if (!status) read.error = std::move(status).error();
  return read;
}

core::Status NdjsonGenerateStream::take_line(std::string_view raw, std::vector<std::string>& pieces) {
  core::Result<std::string> text = line_text(raw);
  if (!text) return std::move(text).error().context("ollama stream not utf-8");
  // A blank line holds no object, and decoding it would fail the stream.
  if (text->empty()) return {};
  TextReader reader(*text);
  std::string response;
  std::optional<std::string> done_reason;
  uint64_t seen = 0;
  reader.read_record(
      kGenerateShape,
      [&](std::size_t field) {
        if (field == 0) return reader.read_string(response);
        return reader.read_optional_string(done_reason);
      },
      seen);
  if (!reader.finish()) return core::Error(reader.error_text()).context("ollama stream decode failed");
  // An object without a reason leaves the one already stored in place.
  if (done_reason) done_reason_ = std::move(done_reason);
  if (!response.empty()) pieces.push_back(std::move(response));
  return {};
}

std::string strip_reasoning(std::string answer) {
  static constexpr std::string_view kOpen = "<think>";
  static constexpr std::string_view kClose = "</think>";
  // Each pass removes from the first opening mark to the first closing mark after it, then
  // searches again from the start: "a<think>b</think>c" becomes "ac". A closing mark with no
  // opening one before it stays.
  for (;;) {
    const std::size_t open = answer.find(kOpen);
    if (open == std::string::npos) break;
    const std::size_t close = answer.find(kClose, open);
    if (close == std::string::npos) break;
    answer.erase(open, close + kClose.size() - open);
  }
  return core::unicode::trim(answer);
}

uint32_t chat_max_tokens(std::string_view text, const std::optional<std::string>& context, bool edit_mode) {
  if (!edit_mode) {
    const std::size_t half = text.size() / 2;
    // Half the bytes, held between 128 and 2688, plus 384: 100 bytes give 512, 1000 give 884, and
    // 5376 or more give 3072.
    return static_cast<uint32_t>(std::min<std::size_t>(std::max<std::size_t>(half, 128), 2688) + 384);
  }
  // Without a selection the limit equals the smallest one the formula below can give, 512 + 512.
  if (!context) return 1024;
  const std::size_t half = context->size() / 2;
  return static_cast<uint32_t>(std::min<std::size_t>(std::max<std::size_t>(half, 512), 2560) + 512);
}

}  // namespace murmelo::llm
