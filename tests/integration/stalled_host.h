// A loopback host that sends a response head promising a body and then nothing, for tests of what ends a
// download that receives no data.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "catalogue/download.h"
#include "fakes/fake_http_server.h"

namespace murmelo::testing {

struct StalledHost {
  std::atomic<bool> asked{false};
  FakeHttpServer server{[this](const HttpRequest&, HttpConnection& c) {
    asked = true;
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 6000\r\nConnection: close\r\n\r\n");
    c.stall();
  }};

  // Cancels the downloads under `key` from another thread once the request has arrived; join it after.
  std::thread cancel_when_asked(std::string key) {
    return std::thread([this, key] {
      while (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_TRUE(catalogue::cancel_download(key));
    });
  }
};

}  // namespace murmelo::testing
