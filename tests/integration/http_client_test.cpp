// The HTTP client and the streamed exchange against a loopback server: handlers that throw inside curl's
// callbacks.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/panic.h"
#include "fakes/fake_http_server.h"
#include "net/http_client.h"
#include "net/http_stream.h"

namespace murmelo {
using net::HttpClient;
using net::ResponseHead;
using net::ResponseSink;
using net::TransferLimits;
namespace {

class ThrowingSink final : public ResponseSink {
 public:
  explicit ThrowingSink(bool in_head) : in_head_(in_head) {}
  core::Status on_head(const ResponseHead&) override {
    if (in_head_) throw std::runtime_error("head handler broke");
    return {};
  }
  core::Status on_body(std::string_view) override { throw std::runtime_error("body handler broke"); }

 private:
  bool in_head_;
};

// Nothing may unwind through curl's frames: the failure is reported as a panic and ends the transfer.
TEST(HttpClient, AHandlerThatThrowsInsideCurlEndsTheTransferWithItsText) {
  testing::FakeHttpServer server([](const testing::HttpRequest&, testing::HttpConnection& c) {
    c.send(testing::http_response(200, "OK", "some body bytes"));
  });
  std::vector<std::string> panics;
  core::PanicHook previous = core::take_panic_hook();
  core::set_panic_hook([&](const core::PanicInfo& info) { panics.push_back(info.payload.value_or("?")); });
  for (const bool in_head : {true, false}) {
    auto client = HttpClient::build(TransferLimits{}, "murmelo-test");
    ASSERT_TRUE(client);
    ThrowingSink sink(in_head);
    const core::Status got = client->get(server.url("/file"), sink);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(), std::string("the response handler panicked: ") +
                                           (in_head ? "head handler broke" : "body handler broke"));
  }
  core::set_panic_hook(std::move(previous));
  EXPECT_EQ(panics, (std::vector<std::string>{"head handler broke", "body handler broke"}));
}

// The same for the streamed exchange: each of its three handlers may throw, and the exchange ends as a
// failure with the handler's text, never as a stop the caller asked for.
TEST(HttpStream, AHandlerThatThrowsInsideCurlEndsTheExchangeAsAFailure) {
  testing::FakeHttpServer server([](const testing::HttpRequest&, testing::HttpConnection& c) {
    c.send(testing::http_response(200, "OK", "some body bytes"));
  });
  struct Case {
    const char* broken;
    net::StreamEnd end;
  };
  const Case cases[] = {{"head", net::StreamEnd::ReadFailed},
                        {"body", net::StreamEnd::ReadFailed},
                        {"poll", net::StreamEnd::SendFailed}};
  std::vector<std::string> panics;
  core::PanicHook previous = core::take_panic_hook();
  core::set_panic_hook([&](const core::PanicInfo& info) { panics.push_back(info.payload.value_or("?")); });
  for (const Case& c : cases) {
    const std::string broken = c.broken;
    net::StreamHandler handler;
    handler.on_head = [&](int, std::string_view) {
      if (broken == "head") throw std::runtime_error("head handler broke");
      return true;
    };
    handler.on_body = [&](std::string_view) -> bool {
      if (broken == "body") throw std::runtime_error("body handler broke");
      return true;
    };
    handler.keep_going = [&] {
      if (broken == "poll") throw std::runtime_error("poll handler broke");
      return true;
    };
    net::StreamRequest request;
    request.url = server.url("/stream");
    net::StreamResult result;
    EXPECT_NO_THROW(result = net::stream(request, handler)) << broken;
    EXPECT_EQ(result.end, c.end) << broken;
    ASSERT_TRUE(result.error) << broken;
    EXPECT_EQ(result.error->to_string(), "the response handler panicked: " + broken + " handler broke");
  }
  core::set_panic_hook(std::move(previous));
  EXPECT_EQ(panics,
            (std::vector<std::string>{"head handler broke", "body handler broke", "poll handler broke"}));
}

}  // namespace
}  // namespace murmelo
