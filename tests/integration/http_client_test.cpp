// The HTTP client against a loopback server: a response handler that throws inside curl's callback.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/panic.h"
#include "fakes/fake_http_server.h"
#include "net/http_client.h"

namespace murmelo {
using net::HttpClient;
using net::ResponseHead;
using net::ResponseSink;
using net::TransferLimits;
namespace {

class ThrowingSink final : public ResponseSink {
 public:
  explicit ThrowingSink(bool in_head) : in_head_(in_head) {}
  Status on_head(const ResponseHead&) override {
    if (in_head_) throw std::runtime_error("head handler broke");
    return {};
  }
  Status on_body(std::string_view) override { throw std::runtime_error("body handler broke"); }

 private:
  bool in_head_;
};

// Nothing may unwind through curl's frames: the failure is reported as a panic and ends the transfer.
TEST(HttpClient, AHandlerThatThrowsInsideCurlEndsTheTransferWithItsText) {
  testing::FakeHttpServer server([](const testing::HttpRequest&, testing::HttpConnection& c) {
    c.send(testing::http_response(200, "OK", "some body bytes"));
  });
  std::vector<std::string> panics;
  PanicHook previous = take_panic_hook();
  set_panic_hook([&](const PanicInfo& info) { panics.push_back(info.payload.value_or("?")); });
  for (const bool in_head : {true, false}) {
    auto client = HttpClient::build(TransferLimits{}, "murmelo-test");
    ASSERT_TRUE(client);
    ThrowingSink sink(in_head);
    const Status got = client->get(server.url("/file"), sink);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(), std::string("the response handler panicked: ") +
                                           (in_head ? "head handler broke" : "body handler broke"));
  }
  set_panic_hook(std::move(previous));
  EXPECT_EQ(panics, (std::vector<std::string>{"head handler broke", "body handler broke"}));
}

}  // namespace
}  // namespace murmelo
