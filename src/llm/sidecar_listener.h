// Who holds the built-in server's port. The port is chosen before the server binds it, and its number is on
// the server's command line for every local user to read: another user can bind it first and would then
// receive the key and every text. So before anything is sent, the socket that would take a connection to
// 127.0.0.1:port must be one of our child's own descriptors.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace murmelo::llm::sidecar {

// A listening socket as the kernel's TCP table shows it.
struct TableListener {
  uint64_t inode = 0;  // 0 for a socket no process holds
  uint32_t uid = 0;    // the socket's owner
};

enum class TableFamily { V4, V6 };

// The listening sockets of one table (the text of /proc/net/tcp or /proc/net/tcp6) that a connection to
// 127.0.0.1:port could reach: bound to 127.0.0.1 or to every address, in IPv4 or, for a dual-stack socket,
// in IPv6 (:: or ::ffff:127.0.0.1). Lines that cannot be read are skipped.
std::vector<TableListener> loopback_listeners(std::string_view table, TableFamily family, uint16_t port);

enum class PortHolder {
  Nobody,  // nothing listens there yet
  Child,   // every such listener is a descriptor of the child
  Other,   // at least one is not
};

struct PortCheck {
  PortHolder holder = PortHolder::Nobody;
  std::optional<uint32_t> other_uid;  // the owner of a listener that is not the child's
};

// Who listens where a connection to 127.0.0.1:port lands. Only the child's own descriptors count, not those
// of processes it started: llama-server listens in its own process. Fails when the tables or the child's
// descriptors cannot be read while a listener is there.
core::Result<PortCheck> check_port_holder(pid_t child, uint16_t port);

}  // namespace murmelo::llm::sidecar
