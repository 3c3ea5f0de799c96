/*
 * Feeds hand-written socket tables, in the kernel's text format, to loopback_listeners and checks
 * by inode which rows it reports for a port.
 */
#include "llm/sidecar_listener.h"

#include <gtest/gtest.h>

#include <string>

namespace murmelo::llm::sidecar {
namespace {

// Reduces the listeners to their inodes, in table order, so a whole result can be compared at
// once.
std::vector<uint64_t> inodes(const std::vector<TableListener>& listeners) {
  std::vector<uint64_t> out;
  out.reserve(listeners.size());
  for (const TableListener& l : listeners) out.push_back(l.inode);
  return out;
}

// Rows as a little-endian machine prints them; port 0x1F90 is 8080. Only listening sockets (state 0A) whose
// address catches a connection to 127.0.0.1 count.
TEST(SidecarListener, ListenersThatCatchLoopbackInTheIpv4Table) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 101 1 0\n"
      "   1: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000 65534        0 102 1 0\n"
      "   2: 0200007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 103 1 0\n"
      "   3: 0100007F:1F91 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 104 1 0\n"
      "   4: 0100007F:1F90 0100007F:C350 01 00000000:00000000 00:00000000 00000000     0        0 105 1 0\n"
      "   5: garbage\n";
  const std::vector<TableListener> found = loopback_listeners(table, TableFamily::V4, 8080);
  EXPECT_EQ(inodes(found), (std::vector<uint64_t>{101, 102}));
  // The size is asserted first because the next line indexes the second element.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[1].uid, 65534u);
  EXPECT_TRUE(loopback_listeners(table, TableFamily::V4, 8082).empty());
}

TEST(SidecarListener, DualStackAndMappedListenersInTheIpv6Table) {
  const auto row = [](std::string_view address, std::string_view inode) {
    return std::string("   0: ") + std::string(address) +
           ":1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 " +
           std::string(inode) + " 1 0\n";
  };
  const std::string table = row("00000000000000000000000000000000", "201") +  // ::
                            row("0000000000000000FFFF00000100007F", "202") +  // ::ffff:127.0.0.1
                            row("00000000000000000000000001000000", "203") +  // ::1 takes no IPv4
                            row("0000000000000000FFFF00000200007F", "204");   // ::ffff:127.0.0.2
  EXPECT_EQ(inodes(loopback_listeners(table, TableFamily::V6, 8080)), (std::vector<uint64_t>{201, 202}));
}

}  // namespace
}  // namespace murmelo::llm::sidecar
