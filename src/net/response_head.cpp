/*
 * Keeps just enough state to tell a provisional head from the final one. `take` strips the line
 * ending, lets `start_head` reset code and reason at a status line, and at the blank line uses
 * that code to decide whether another head is due.
 */
#include "net/response_head.h"

#include "core/utf8.h"

namespace murmelo::net {
namespace {

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

ResponseHeadParser::Line ResponseHeadParser::take(std::string_view raw) {
  if (complete_) return Line::Trailer;
  std::string_view line = raw;
  // LF goes first because it stands last in CR LF.
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    start_head(line);
    return Line::Status;
  }
  if (!line.empty()) {
    const size_t colon = line.find(':');
    field_name_.clear();
    field_value_ = {};
    if (colon != std::string_view::npos) {
      field_name_.assign(line.substr(0, colon));
      for (char& c : field_name_) c = core::utf8::ascii_lower(c);
      field_value_ = trim_blanks(line.substr(colon + 1));
    }
    return Line::Field;
  }
  // A status line without a readable code leaves 0, so its blank line counts as Informational too.
  if (code_ < 200) return Line::Informational;
  complete_ = true;
  return Line::Complete;
}

void ResponseHeadParser::start_head(std::string_view status_line) {
  code_ = 0;
  reason_.clear();
  const size_t space = status_line.find(' ');
  if (space == std::string_view::npos) return;
  const std::string_view rest = status_line.substr(space + 1);
  if (rest.size() < 3) return;
  int code = 0;
  for (size_t i = 0; i < 3; ++i) {
    if (rest[i] < '0' || rest[i] > '9') return;
    // "404" builds up as 4, 40, 404.
    code = code * 10 + (rest[i] - '0');
  }
  code_ = code;
  // A line that ends right after the code leaves the reason empty.
  if (rest.size() > 3 && rest[3] == ' ') reason_.assign(rest.substr(4));
}

}  // namespace murmelo::net
