#include "llm/stream_framing.h"

#include <gtest/gtest.h>

namespace murmelo::llm {
namespace {

using Pieces = std::vector<std::string>;

// The pieces of a read that must not fail.
Pieces ok(FramedRead read) {
  EXPECT_FALSE(read.error) << read.error->to_string();
  return std::move(read.pieces);
}

std::string data(std::string_view content) {
  return std::string(R"(data: {"choices":[{"delta":{"content":")") + std::string(content) + "\"}}]}\n";
}

TEST(SseChatStream, LinesAcrossReadsAndFraming) {
  SseChatStream s;
  const std::string line = data("Hel");
  // A line split over two reads is taken once its line feed arrives.
  EXPECT_EQ(ok(s.feed(line.substr(0, 10))), Pieces{});
  EXPECT_EQ(ok(s.feed(line.substr(10))), Pieces{"Hel"});
  // CRLF, no space after "data:", comments, other fields and blank lines.
  EXPECT_EQ(
      ok(s.feed(": keep-alive\r\nevent: x\r\n\r\ndata:{\"choices\":[{\"delta\":{\"content\":\"lo\"}}]}\r\n")),
      Pieces{"lo"});
  // No choices, an empty list, a null content and an error object contribute nothing.
  EXPECT_EQ(ok(s.feed("data: {\"error\":{\"code\":1}}\ndata: {\"choices\":[]}\n"
                      "data: {\"choices\":[{\"delta\":{\"content\":null}}]}\n")),
            Pieces{});
  // Only the first choice counts.
  EXPECT_EQ(
      ok(s.feed("data: {\"choices\":[{\"delta\":{\"content\":\"a\"}},{\"delta\":{\"content\":\"b\"}}]}\n")),
      Pieces{"a"});
  EXPECT_FALSE(s.done());
  // "[DONE]" followed by another data line in the same read: that line still counts.
  EXPECT_EQ(ok(s.feed("data: [DONE]\n" + data("tail"))), Pieces{"tail"});
  EXPECT_TRUE(s.done());
}

TEST(SseChatStream, FinishReasonKeepsLastNonEmpty) {
  SseChatStream s;
  ASSERT_FALSE(s.feed("data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"length\"}]}\n"
                      "data: {\"choices\":[{\"finish_reason\":\"\"}]}\n"
                      "data: {\"choices\":[{\"finish_reason\":null}]}\n")
                   .error);
  EXPECT_EQ(s.finish_reason(), "length");
  ASSERT_FALSE(s.feed("data: {\"choices\":[{\"finish_reason\":\"stop\"}]}\n").error);
  EXPECT_EQ(s.finish_reason(), "stop");
}

TEST(SseChatStream, Failures) {
  struct Case {
    std::string bytes;
    std::string prefix;
  };
  const Case cases[] = {
      {"data: \xFF\n", "sse stream not utf-8: "},
      {"data:\n", "sse chunk decode failed: "},
      {"data: {\"choices\":[{\"delta\":{},\"delta\":{}}]}\n",
       "sse chunk decode failed: duplicate field `delta`"},
      {"data: {\"choices\":5}\n", "sse chunk decode failed: invalid type"},
      {"data: {} x\n", "sse chunk decode failed: trailing characters"},
  };
  for (const Case& c : cases) {
    SseChatStream s;
    // A good line in the same read is discarded with the failure.
    FramedRead r = s.feed(data("lost") + c.bytes);
    ASSERT_TRUE(r.error) << c.bytes;
    EXPECT_EQ(r.pieces, Pieces{});
    EXPECT_TRUE(r.error->to_string().starts_with(c.prefix)) << r.error->to_string();
  }
}

TEST(NdjsonGenerateStream, LinesAndFailures) {
  NdjsonGenerateStream s;
  EXPECT_EQ(ok(s.feed("{\"response\":\"a\"}\n{\"response\":\"b\",\"done\":false}\n{\"resp")),
            (Pieces{"a", "b"}));
  EXPECT_EQ(ok(s.feed("onse\":\"c\"}\r\n\n")), Pieces{"c"});
  EXPECT_EQ(ok(s.feed("{\"response\":\"\",\"done\":true,\"done_reason\":\"length\"}\n")), Pieces{});
  EXPECT_EQ(s.done_reason(), "length");
  // A last line without its line feed waits, and is never taken.
  EXPECT_EQ(ok(s.feed("{\"response\":\"z\"}")), Pieces{});

  // A failing line ends the read; the complete lines before it still give their pieces, those after it none.
  struct Case {
    std::string bad_line;
    std::string prefix;
  };
  const Case cases[] = {
      {"{\"error\":\"model not found\"}\n", "ollama stream decode failed: missing field `response`"},
      {"\xC3\x28\n", "ollama stream not utf-8: "},
  };
  for (const Case& c : cases) {
    NdjsonGenerateStream bad;
    FramedRead r = bad.feed("{\"response\":\"kept\"}\n" + c.bad_line + "{\"response\":\"after\"}\n");
    ASSERT_TRUE(r.error) << c.prefix;
    EXPECT_EQ(r.pieces, Pieces{"kept"});
    EXPECT_TRUE(r.error->to_string().starts_with(c.prefix)) << r.error->to_string();
  }
}

TEST(Reasoning, StripsClosedBlocksOnly) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"<think>a</think> x <think>b</think> y ", "x  y"},
      {"  <think>open only ", "<think>open only"},
      {"</think> before <think>", "</think> before <think>"},
      {"<think>all</think>", ""},
      {"<think>a <think>b</think> c", "c"},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_reasoning(c.in), c.out) << c.in;
}

TEST(MaxTokens, Rules) {
  struct Case {
    std::size_t text_bytes;
    std::optional<std::size_t> context_bytes;
    bool edit;
    uint32_t expected;
  };
  const Case cases[] = {
      {0, std::nullopt, false, 512},
      {257, std::nullopt, false, 512},
      {258, std::nullopt, false, 513},
      {5376, std::nullopt, false, 3072},
      {10000, std::nullopt, false, 3072},
      {10, std::nullopt, true, 1024},
      {10, 1025, true, 1024},
      {10, 1026, true, 1025},
      {10, 5120, true, 3072},
      {10, 9000, true, 3072},
      {10, 0, true, 1024},
  };
  for (const Case& c : cases) {
    std::optional<std::string> context;
    if (c.context_bytes) context = std::string(*c.context_bytes, 'x');
    EXPECT_EQ(chat_max_tokens(std::string(c.text_bytes, 'y'), context, c.edit), c.expected)
        << c.text_bytes << " " << c.context_bytes.value_or(0);
  }
}

}  // namespace
}  // namespace murmelo::llm
