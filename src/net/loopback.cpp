/*
 * Judges from the text of an address alone, with no name lookup, whether it points at this
 * machine. `bypasses_proxy` lets curl's URL parser pick out the host and passes it to
 * `is_loopback_host`, which tries names, then IPv6, then IPv4.
 */
#include "net/loopback.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>
#include <string>

#include "core/utf8.h"

namespace murmelo::net {
namespace {

bool is_loopback_v4(in_addr addr) {
  const uint32_t host_order = ntohl(addr.s_addr);
  return (host_order >> 24) == 127 || host_order == INADDR_ANY;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // A zone ("fe80::1%eth0") names a link, never this machine's loopback.
  if (host.find('%') != std::string_view::npos) return false;
  std::string name = core::utf8::ascii_lower(host);
  if (!name.empty() && name.back() == '.') name.pop_back();
  // The leading dot matters: "app.localhost" matches, "notlocalhost" does not.
  if (name == "localhost" || name.ends_with(".localhost")) return true;

  in6_addr v6{};
  if (::inet_pton(AF_INET6, name.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6)) return true;
    if (!IN6_IS_ADDR_V4MAPPED(&v6)) return false;
    in_addr v4{};
    std::memcpy(&v4, v6.s6_addr + 12, sizeof v4);
    return is_loopback_v4(v4);
  }
  // inet_aton also reads the short and numeric forms ("127.1", "0x7f000001", "2130706433"), which the
  // resolver accepts as well.
  in_addr v4{};
  return ::inet_aton(name.c_str(), &v4) != 0 && is_loopback_v4(v4);
}

bool bypasses_proxy(std::string_view url) {
  struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
  };
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) return false;
  const std::string owned(url);
  if (curl_url_set(parsed.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return false;
  }
  char* host = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr) return false;
  const bool loopback = is_loopback_host(host);
  // curl allocated the host text, so it is released here, after the check has read it.
  curl_free(host);
  return loopback;
}

}  // namespace murmelo::net
