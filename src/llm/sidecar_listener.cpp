#include "llm/sidecar_listener.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "core/fs.h"

namespace murmelo::llm::sidecar {
namespace {

// The state column is hexadecimal; this is the kernel's number for a listening TCP socket.
constexpr std::string_view kListenState = "0A";

template <class T>
std::optional<T> parse_number(std::string_view text, int base) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // The whole text must be one number that fits T: "1F90" in base 16 gives 8080, while an empty
  // text, trailing characters or an overflow give nothing.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Runs of blanks count as one separator, as the table pads its columns. The words are views into
// the line and live only as long as its text.
std::vector<std::string_view> split_blanks(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// The table prints each 32-bit word of an address as the number its bytes make in this machine's order, so
// copying the number back into memory restores the address bytes.
template <std::size_t Words>
std::optional<std::array<unsigned char, Words * 4>> table_address(std::string_view hex) {
  if (hex.size() != Words * 8) return std::nullopt;
  std::array<unsigned char, Words * 4> bytes{};
  for (std::size_t w = 0; w < Words; ++w) {
    const std::optional<uint32_t> word = parse_number<uint32_t>(hex.substr(w * 8, 8), 16);
    if (!word) return std::nullopt;
    std::memcpy(bytes.data() + w * 4, &*word, 4);
  }
  return bytes;
}

bool reaches_loopback(std::string_view hex, TableFamily family) {
  if (family == TableFamily::V4) {
    const auto bytes = table_address<1>(hex);
    if (!bytes) return false;
    in_addr addr{};
    std::memcpy(&addr, bytes->data(), sizeof addr);
    // A wildcard listener counts too, since it also receives connections made to 127.0.0.1.
    return addr.s_addr == htonl(INADDR_LOOPBACK) || addr.s_addr == htonl(INADDR_ANY);
  }
  const auto bytes = table_address<4>(hex);
  if (!bytes) return false;
  in6_addr addr{};
  std::memcpy(&addr, bytes->data(), sizeof addr);
  if (IN6_IS_ADDR_UNSPECIFIED(&addr)) {
    return true;  // dual-stack unless it is IPv6-only, which the table hides
  }
  if (!IN6_IS_ADDR_V4MAPPED(&addr)) return false;
  uint32_t v4 = 0;
  std::memcpy(&v4, addr.s6_addr + 12, 4);
  return v4 == htonl(INADDR_LOOPBACK) || v4 == htonl(INADDR_ANY);
}

// The whole of a /proc file, which announces no size.
core::Result<std::string> read_proc_file(const std::string& path) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return core::Error::from_os(errno).context(path);
  std::string text;
  std::array<char, 16384> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Error::from_os(errno).context(path);
    }
    if (n == 0) return text;
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

// The inodes of the sockets among the process's open descriptors; none once the process has been reaped.
core::Result<std::vector<uint64_t>> socket_inodes(pid_t pid) {
  const std::string folder = fmt::format("/proc/{}/fd", pid);
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    // With an empty list, a listener found on the port can't be matched to the child and counts as
    // another process.
    if (errno == ENOENT) return std::vector<uint64_t>{};
    return core::Error::from_os(errno).context(folder);
  }
  std::vector<uint64_t> inodes;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::array<char, 64> target{};
    // readlinkat adds no terminator, so the returned length bounds the view. Longer targets are
    // cut at 63 characters, but a socket link needs at most 29.
    const ssize_t n = ::readlinkat(::dirfd(dir), entry->d_name, target.data(), target.size() - 1);
    if (n <= 0) continue;  // closed meanwhile
    std::string_view link(target.data(), static_cast<std::size_t>(n));
    if (!link.starts_with("socket:[") || !link.ends_with(']')) continue;
    // Drops the 8 characters of "socket:[" and the closing bracket: "socket:[12345]" has 14
    // characters, so 5 are taken from position 8.
    if (auto inode = parse_number<uint64_t>(link.substr(8, link.size() - 9), 10)) inodes.push_back(*inode);
  }
  ::closedir(dir);
  return inodes;
}

}  // namespace

std::vector<TableListener> loopback_listeners(std::string_view table, TableFamily family, uint16_t port) {
  std::vector<TableListener> found;
  std::size_t start = 0;
  while (start < table.size()) {
    std::size_t end = table.find('\n', start);
    if (end == std::string_view::npos) end = table.size();
    const std::vector<std::string_view> words = split_blanks(table.substr(start, end - start));
    // Moves on before the checks below, so that their continue statements can't stay on the same
    // line. The heading line falls out there, as its fourth word isn't a listening state.
    start = end + 1;
    // sl, local address, remote address, state, queues, timer, retransmits, uid, timeout, inode
    if (words.size() < 10 || words[3] != kListenState) continue;
    const std::size_t colon = words[1].find(':');
    if (colon == std::string_view::npos) continue;
    // The port is hexadecimal in ordinary digit order, without the byte swapping of the address:
    // "0100007F:1F90" is port 8080.
    const std::optional<uint16_t> local_port = parse_number<uint16_t>(words[1].substr(colon + 1), 16);
    if (!local_port || *local_port != port || !reaches_loopback(words[1].substr(0, colon), family)) continue;
    const std::optional<uint32_t> uid = parse_number<uint32_t>(words[7], 10);
    const std::optional<uint64_t> inode = parse_number<uint64_t>(words[9], 10);
    if (!uid || !inode) continue;
    found.push_back({*inode, *uid});
  }
  return found;
}

core::Result<PortCheck> check_port_holder(pid_t child, uint16_t port) {
  std::vector<TableListener> listeners;
  for (const auto& [path, family] :
       {std::pair{"/proc/net/tcp", TableFamily::V4}, {"/proc/net/tcp6", TableFamily::V6}}) {
    core::Result<std::string> table = read_proc_file(path);
    if (!table) {
      // A system without IPv6 has no tcp6 table, and nothing can listen there.
      if (family == TableFamily::V6 && table.error().os_code() == ENOENT) continue;
      return std::move(table).error();
    }
    std::vector<TableListener> more = loopback_listeners(*table, family, port);
    listeners.insert(listeners.end(), more.begin(), more.end());
  }
  // Nobody listens yet, the usual case while the server is still loading; start_on then waits and
  // looks again.
  if (listeners.empty()) return PortCheck{};
  // Read after the tables on purpose: a socket the child opened in between is merely absent from
  // the listeners. The other way round, it would be listed as a listener but missing here, and
  // look foreign.
  MURMELO_TRY_ASSIGN(const std::vector<uint64_t> ours, socket_inodes(child));
  for (const TableListener& listener : listeners) {
    // Every listener must be the child's, because one foreign socket on the port could receive the
    // connection. Inode 0 identifies no socket, so it never counts as a match.
    if (listener.inode == 0 || std::find(ours.begin(), ours.end(), listener.inode) == ours.end()) {
      return PortCheck{PortHolder::Other, listener.uid};
    }
  }
  return PortCheck{PortHolder::Child, std::nullopt};
}

}  // namespace murmelo::llm::sidecar
