/*
 * Checks which host spellings count as this machine, and that the proxy bypass follows a URL's
 * host alone.
 */
#include "net/loopback.h"

#include <gtest/gtest.h>

namespace murmelo::net {
namespace {

TEST(Loopback, HostsThatNameThisMachine) {
  for (const char* host :
       {"127.0.0.1", "127.255.0.9", "127.1", "2130706433", "0x7f000001", "localhost", "LocalHost.",
        "api.localhost", "::1", "[::1]", "[0:0:0:0:0:0:0:1]", "[::ffff:127.0.0.1]", "0.0.0.0", "[::]"}) {
    EXPECT_TRUE(is_loopback_host(host)) << host;
  }
  // Names must match whole labels, so a loopback address or "localhost" inside a longer name does
  // not count.
  for (const char* host :
       {"128.0.0.1", "126.255.255.255", "10.0.0.1", "example.com", "localhost.example.com",
        "127.0.0.1.example.com", "notlocalhost", "[::2]", "[::ffff:10.0.0.1]", "[fe80::1%25eth0]", ""}) {
    EXPECT_FALSE(is_loopback_host(host)) << host;
  }
}

TEST(Loopback, DecidedByTheHostOfTheUrl) {
  EXPECT_TRUE(bypasses_proxy("http://127.0.0.1:11434/api/generate"));
  EXPECT_TRUE(bypasses_proxy("HTTPS://user:pw@LOCALHOST:8443/x?y#z"));
  EXPECT_TRUE(bypasses_proxy("http://[::1]:8080/"));
  // A loopback address in the path has no say.
  EXPECT_FALSE(bypasses_proxy("http://example.com/127.0.0.1"));
  EXPECT_FALSE(bypasses_proxy("http://127.0.0.1.example.com/"));
  EXPECT_FALSE(bypasses_proxy("not a url"));
}

}  // namespace
}  // namespace murmelo::net
