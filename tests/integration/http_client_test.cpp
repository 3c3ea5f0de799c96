// The HTTP client and the streamed exchange against a loopback server: handlers that throw inside curl's
// callbacks, and proxies from the environment, which loopback addresses never go through.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/fs.h"
#include "core/panic.h"
#include "fakes/fake_http_server.h"
#include "net/http_client.h"
#include "net/http_stream.h"
#include "test_support.h"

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

class BodySink final : public ResponseSink {
 public:
  core::Status on_head(const ResponseHead& head) override {
    url = head.url;
    return {};
  }
  core::Status on_body(std::string_view chunk) override {
    body += chunk;
    return {};
  }
  std::string url;
  std::string body;
};

// A proxy named by every variable curl reads, on a loopback listener that records the request lines it gets.
// A name under .invalid resolves nowhere, so only a request sent through the proxy can be answered.
struct ProxyEnvironment {
  static constexpr char kOutside[] = "http://outside.invalid";

  // The proxy answers "/to-local" with a redirect to the local server, anything else with "proxied".
  explicit ProxyEnvironment(const testing::FakeHttpServer& local)
      : proxy([&local](const testing::HttpRequest& r, testing::HttpConnection& c) {
          if (r.target.ends_with("/to-local")) {
            c.send(testing::http_response(302, "Found", "", {"Location: " + local.url("/from-outside")}));
          } else {
            c.send(testing::http_response(200, "OK", "proxied"));
          }
        }) {}

  std::vector<std::string> proxy_lines() const {
    std::vector<std::string> lines;
    for (const testing::HttpRequest& r : proxy.requests()) lines.push_back(r.method + " " + r.target);
    return lines;
  }

  testing::FakeHttpServer proxy;
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  testing::ScopedEnv http{"http_proxy", proxy_url};
  testing::ScopedEnv https{"HTTPS_PROXY", proxy_url};
  testing::ScopedEnv https_lower{"https_proxy", proxy_url};
  testing::ScopedEnv all{"ALL_PROXY", proxy_url};
  testing::ScopedEnv all_lower{"all_proxy", proxy_url};
  testing::ScopedEnv no{"no_proxy", std::nullopt};
  testing::ScopedEnv no_upper{"NO_PROXY", std::nullopt};
};

// The local server answers "/to-outside" with a redirect to a host only the proxy can reach.
testing::FakeHttpServer local_server() {
  return testing::FakeHttpServer([](const testing::HttpRequest& r, testing::HttpConnection& c) {
    if (r.target == "/to-outside") {
      c.send(testing::http_response(
          302, "Found", "", {std::string("Location: ") + ProxyEnvironment::kOutside + "/from-local"}));
    } else {
      c.send(testing::http_response(200, "OK", "local"));
    }
  });
}

// The key and the dictated text go to the local language-model servers in streamed exchanges: a proxy must
// never see them, whatever name or form of the loopback address the request uses.
TEST(HttpStream, LoopbackAddressesNeverGoThroughAProxy) {
  testing::FakeHttpServer local = local_server();
  ProxyEnvironment env(local);
  const std::string port = std::to_string(local.port());
  for (const std::string host : {"127.0.0.1", "localhost", "LOCALHOST", "127.1"}) {
    net::StreamRequest request;
    request.method = "POST";
    request.url = "http://" + host;
    request.url += ':';
    request.url += port;
    request.url += "/v1/chat/completions";
    request.headers = {{"Authorization", "Bearer secret"}};
    request.body = "dictated words";
    std::string body;
    net::StreamHandler handler;
    handler.on_body = [&](std::string_view piece) {
      body += piece;
      return true;
    };
    const net::StreamResult result = net::stream(request, handler);
    EXPECT_EQ(result.end, net::StreamEnd::Finished) << host;
    EXPECT_EQ(body, "local") << host;
  }
  EXPECT_EQ(local.requests().size(), 4u);
  // HTTPS to this machine is no CONNECT through the proxy either: it goes to a port that is bound and not
  // listening, which refuses it at once.
  core::UniqueFd closed_port(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  ASSERT_EQ(::bind(closed_port.get(), reinterpret_cast<sockaddr*>(&addr), length), 0);
  ASSERT_EQ(::getsockname(closed_port.get(), reinterpret_cast<sockaddr*>(&addr), &length), 0);
  net::StreamRequest tls;
  tls.url = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  EXPECT_EQ(net::stream(tls, {}).end, net::StreamEnd::SendFailed);
  EXPECT_EQ(env.proxy_lines(), std::vector<std::string>{});

  // Other hosts still go through it.
  net::StreamRequest outside;
  outside.url = std::string(ProxyEnvironment::kOutside) + "/api/generate";
  std::string body;
  net::StreamHandler handler;
  handler.on_body = [&](std::string_view piece) {
    body += piece;
    return true;
  };
  EXPECT_EQ(net::stream(outside, handler).end, net::StreamEnd::Finished);
  EXPECT_EQ(body, "proxied");
  EXPECT_EQ(env.proxy_lines(), (std::vector<std::string>{"GET http://outside.invalid/api/generate"}));
}

// The download client decides at every step of a redirect chain: onto this machine without the proxy, off it
// through the proxy again, on one kept connection handle.
TEST(HttpClient, LoopbackAddressesNeverGoThroughAProxyAlongARedirectChain) {
  testing::FakeHttpServer local = local_server();
  ProxyEnvironment env(local);
  auto client = HttpClient::build(TransferLimits{}, "murmelo-test");
  ASSERT_TRUE(client);
  struct Case {
    std::string url;
    std::string answered_by;
    std::string body;
  };
  const std::string outside = ProxyEnvironment::kOutside;
  const Case cases[] = {
      {local.url("/direct"), local.url("/direct"), "local"},
      {outside + "/to-local", local.url("/from-outside"), "local"},
      {local.url("/to-outside"), outside + "/from-local", "proxied"},
      {"http://[::ffff:127.0.0.1]:" + std::to_string(local.port()) + "/mapped", "", "local"},
  };
  for (const Case& c : cases) {
    BodySink sink;
    const core::Status got = client->get(c.url, sink);
    ASSERT_TRUE(got) << c.url << ": " << got.error().to_string();
    if (!c.answered_by.empty()) {
      EXPECT_EQ(sink.url, c.answered_by);
    }
    EXPECT_EQ(sink.body, c.body) << c.url;
  }
  EXPECT_EQ(env.proxy_lines(), (std::vector<std::string>{"GET http://outside.invalid/to-local",
                                                         "GET http://outside.invalid/from-local"}));
  std::vector<std::string> local_targets;
  for (const testing::HttpRequest& r : local.requests()) local_targets.push_back(r.target);
  EXPECT_EQ(local_targets, (std::vector<std::string>{"/direct", "/from-outside", "/to-outside", "/mapped"}));
}

}  // namespace
}  // namespace murmelo
