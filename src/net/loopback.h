// Which addresses name this machine. A request to one of them never goes through a proxy: a proxy setting
// in the environment (http_proxy, HTTPS_PROXY, ALL_PROXY) is meant for the outside world, and a proxy would
// otherwise receive the key and the texts sent to a local server, and reach its own machine, not ours.
#pragma once

#include <string_view>

namespace murmelo::net {

// "localhost" and names under it, any address in 127.0.0.0/8, ::1, the IPv4-mapped forms of those, and the
// unspecified addresses 0.0.0.0 and ::, which a connection takes to mean this machine. `host` as a URL
// carries it: IPv6 addresses in brackets or without, case and a final dot do not matter.
bool is_loopback_host(std::string_view host);

// True when `url`'s host is a loopback host. An address that cannot be read is not (and is refused later).
bool bypasses_proxy(std::string_view url);

}  // namespace murmelo::net
