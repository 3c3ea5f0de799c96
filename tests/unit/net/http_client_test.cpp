/*
 * Checks the error text built from an HTTP status code, its reason phrase and the URL.
 */
#include "net/http_client.h"

#include <gtest/gtest.h>

#include <string>

namespace murmelo::net {
namespace {

TEST(HttpClient, StatusErrorText) {
  struct Case {
    int code;
    std::string reason;
    std::string text;
  };
  // Codes from 400 read as client errors and those from 500 as server errors. An empty reason
  // keeps its space, as in "(410 )". Control and non-ASCII bytes are escaped, and the explicit
  // length 8 keeps the NUL inside its reason.
  for (const Case& c : {
           Case{404, "Not Found", "HTTP status client error (404 Not Found) for url (http://h/x)"},
           Case{403, "Nope", "HTTP status client error (403 Nope) for url (http://h/x)"},
           Case{410, "", "HTTP status client error (410 ) for url (http://h/x)"},
           Case{503, "Service Unavailable",
                "HTTP status server error (503 Service Unavailable) for url (http://h/x)"},
           Case{599, "a\tb\"c\\d\r\n\x7f\xe9",
                R"(HTTP status server error (599 a\tb\"c\\d\r\n\x7f\xe9) for url (http://h/x))"},
           Case{400, std::string("nul\0byte", 8),
                R"(HTTP status client error (400 nul\0byte) for url (http://h/x))"},
       }) {
    EXPECT_EQ(status_error_text(c.code, c.reason, "http://h/x"), c.text) << c.code;
  }
}

}  // namespace
}  // namespace murmelo::net
