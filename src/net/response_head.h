// Reading a response head line by line, as curl's header callback hands it over: the status line, the
// fields, the blank line that ends a head, and the 1xx heads that come before the real one.
#pragma once

#include <string>
#include <string_view>

namespace murmelo::net {

class ResponseHeadParser {
 public:
  enum class Line {
    Status,         // a status line: a new head starts, forgetting the code and reason of one before
    Field,          // a header field: see `field_name` and `field_value`
    Informational,  // the end of a head whose code is below 200; the real head follows
    Complete,       // the end of the final head
    Trailer,        // any line after the final head (fields after a chunked body)
  };

  // Takes one line, with or without its CR LF.
  Line take(std::string_view raw);

  // Of the last status line. "HTTP/1.1 404 Not Found": the code is the three digits after the first space
  // (0 when there are none), the reason everything after the space that follows them.
  int code() const { return code_; }
  const std::string& reason() const { return reason_; }

  // Of the last Field line: the name in ASCII lower case (empty for a line without a colon), the value
  // without surrounding blanks and tabs. The value lives as long as the line taken.
  const std::string& field_name() const { return field_name_; }
  std::string_view field_value() const { return field_value_; }

 private:
  void start_head(std::string_view status_line);

  int code_ = 0;
  std::string reason_;
  std::string field_name_;
  std::string_view field_value_;
  bool complete_ = false;
};

}  // namespace murmelo::net
