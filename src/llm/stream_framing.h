// The two streamed answer formats the backends read: server-sent events from llama-server's chat endpoint
// and newline-delimited JSON from Ollama's generate endpoint. Both cut the body into lines at line feeds,
// whatever the network's read boundaries, and hand back the text pieces of each read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace murmelo::llm {

// What one read of the body gives: the text pieces to deliver, in order, then the failure that ends the
// stream, if any.
struct FramedRead {
  std::vector<std::string> pieces;
  std::optional<core::Error> error;
};

// llama-server's chat stream: "data:" lines carrying chat chunks, "[DONE]" at the end.
class SseChatStream {
 public:
  // Takes one read of the body: the content pieces of the lines completed by it, in order; when one of its
  // lines fails, no piece of that read is delivered. Bytes after the last line feed wait for the next.
  FramedRead feed(std::string_view bytes);

  // "[DONE]" has been seen.
  bool done() const { return done_; }
  // The last non-empty finish reason seen.
  const std::optional<std::string>& finish_reason() const { return finish_reason_; }

 private:
  core::Status take_line(std::string_view line, std::vector<std::string>& pieces);

  std::string buffer_;
  std::optional<std::string> finish_reason_;
  bool done_ = false;
};

// Ollama's generate stream: one JSON object per line with a string "response", and a final object with
// "done" and, on newer servers, "done_reason".
class NdjsonGenerateStream {
 public:
  // Takes one read of the body: the pieces of its complete lines, in order. A failing line ends the read,
  // and the pieces of the lines before it are still delivered.
  FramedRead feed(std::string_view bytes);

  // The "done_reason" of the last object that carried one.
  const std::optional<std::string>& done_reason() const { return done_reason_; }

 private:
  core::Status take_line(std::string_view line, std::vector<std::string>& pieces);

  std::string buffer_;
  std::optional<std::string> done_reason_;
};

// `answer` with every closed "<think>…</think>" block removed, trimmed of Unicode white space. An unclosed
// block stays.
std::string strip_reasoning(std::string answer);

// The token limit a chat request asks for: by the transcript's bytes in clean-up, by the selection's bytes
// in Edit Mode.
uint32_t chat_max_tokens(std::string_view text, const std::optional<std::string>& context, bool edit_mode);

}  // namespace murmelo::llm
