/*
 * Feeds response lines one at a time to ResponseHeadParser and checks how each is classified and
 * what it leaves in the parser. An empty line ends a head, either as informational, after which
 * another status line may follow, or as complete. Once a head is complete, later lines are
 * trailers and leave the status code alone.
 */
#include "net/response_head.h"

#include <gtest/gtest.h>

#include <string>

namespace murmelo::net {
namespace {

using Line = ResponseHeadParser::Line;

TEST(ResponseHeadParser, StatusLines) {
  struct Case {
    std::string line;
    int code;
    std::string reason;
  };
  // A code needs three digits, otherwise it stays 0 and there is no reason. One space after the
  // code is dropped and any others are kept, so two spaces give " two spaces ".
  for (const Case& c : {
           Case{"HTTP/1.1 404 Not Found\r\n", 404, "Not Found"},
           Case{"HTTP/1.1 200 OK\n", 200, "OK"},
           Case{"HTTP/2 200\r\n", 200, ""},
           Case{"HTTP/1.1 503  two spaces \r\n", 503, " two spaces "},
           Case{"HTTP/1.1 2000 OK\r\n", 200, ""},  // no space after the three digits: no reason
           Case{"HTTP/1.1 20x OK\r\n", 0, ""},
           Case{"HTTP/1.1 20\r\n", 0, ""},
           Case{"HTTP/1.1\r\n", 0, ""},
       }) {
    // A fresh parser for each case keeps one status line from affecting the next.
    ResponseHeadParser parser;
    EXPECT_EQ(parser.take(c.line), Line::Status) << c.line;
    EXPECT_EQ(parser.code(), c.code) << c.line;
    EXPECT_EQ(parser.reason(), c.reason) << c.line;
  }
}

TEST(ResponseHeadParser, InformationalHeadThenFinalHeadThenTrailers) {
  ResponseHeadParser parser;
  EXPECT_EQ(parser.take("HTTP/1.1 100 Continue\r\n"), Line::Status);
  EXPECT_EQ(parser.take("\r\n"), Line::Informational);

  EXPECT_EQ(parser.take("HTTP/1.1 206 Partial Content\r\n"), Line::Status);
  EXPECT_EQ(parser.code(), 206);
  EXPECT_EQ(parser.reason(), "Partial Content");
  // Field names are lowercased, and spaces and tabs around the value are trimmed.
  EXPECT_EQ(parser.take("Content-Range: \t bytes 0-9/20 \t\r\n"), Line::Field);
  EXPECT_EQ(parser.field_name(), "content-range");
  EXPECT_EQ(parser.field_value(), "bytes 0-9/20");
  EXPECT_EQ(parser.take("X-Empty:\r\n"), Line::Field);
  EXPECT_EQ(parser.field_name(), "x-empty");
  EXPECT_EQ(parser.field_value(), "");
  // A line without a colon still counts as a field, but its name is empty, which clears the one
  // from the line before.
  EXPECT_EQ(parser.take("no colon here\r\n"), Line::Field);
  EXPECT_EQ(parser.field_name(), "");
  EXPECT_EQ(parser.take("\r\n"), Line::Complete);

  EXPECT_EQ(parser.take("Trailer-Field: x\r\n"), Line::Trailer);
  // Even a line that looks like a status is a trailer by now, so the code remains 206.
  EXPECT_EQ(parser.take("HTTP/1.1 500 Later\r\n"), Line::Trailer);
  EXPECT_EQ(parser.code(), 206);
}

// A head whose status line could not be read never counts as the final one.
TEST(ResponseHeadParser, UnreadableStatusIsNotAFinalHead) {
  ResponseHeadParser parser;
  EXPECT_EQ(parser.take("HTTP/1.1 OK\r\n"), Line::Status);
  EXPECT_EQ(parser.take("\r\n"), Line::Informational);
  EXPECT_EQ(parser.take("HTTP/1.1 204 No Content\r\n"), Line::Status);
  EXPECT_EQ(parser.take("\r\n"), Line::Complete);
}

}  // namespace
}  // namespace murmelo::net
