/*
 * Translates between recording paths and asset addresses, and works out which bytes of a file a
 * Range header asks for. asset_url_for encodes a path; resolve_asset_uri reverses that, then
 * resolves links and checks containment before it hands back a path. parse_range touches no file
 * and needs only the header and the size. Nothing here keeps state between calls.
 */
#include "shell/asset_scheme.h"

#include <algorithm>
#include <charconv>
#include <system_error>

namespace murmelo::shell {
namespace fs = std::filesystem;
namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Gives -1 for a character that is not a hex digit, which percent_decode takes as a broken escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The whole text must be digits: "", "+5", "-1", "12x" and a number too large for 64 bits all give
// nullopt.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Compares whole path components, so /data/rec does not contain /data/recordings/a.wav, which a
// comparison of text prefixes would accept. The root itself is not inside the root. Both paths
// must already be canonical, since ".." and links are not interpreted here.
bool is_inside(const fs::path& root, const fs::path& target) {
  auto r = root.begin();
  auto t = target.begin();
  for (; r != root.end(); ++r, ++t) {
    if (t == target.end() || *r != *t) return false;
  }
  return t != target.end();
}

}  // namespace

std::string percent_encode_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    // The cast keeps bytes from 0x80 up positive, so the shift gives a valid index: 0xC3 becomes
    // %C3 through the digits 12 and 3.
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Decodes exactly once, so %252F becomes the text %2F and not a slash; '+' stays a plus. For %2F
// the digits 2 and 15 give 2 * 16 + 15 = 47, which is '/'.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must exist: "%4" has size 2, and 0 + 2 >= 2 refuses it.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex_value(text[i + 1]);
    const int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    const char c = static_cast<char>(hi * 16 + lo);
    if (c == '\0') return std::nullopt;
    out += c;
    i += 2;
  }
  return out;
}

std::string asset_url_for(const fs::path& path) {
  return std::string(kAssetOrigin) + "/" + percent_encode_component(path.string());
}

core::Result<fs::path> resolve_asset_uri(std::string_view uri, const fs::path& root) {
  const core::Error refused("not an asset this page may read");
  const std::string_view prefix = "asset://localhost/";
  if (uri.substr(0, prefix.size()) != prefix) return refused;
  std::string_view rest = uri.substr(prefix.size());
  // The cut comes before decoding, so a '?' or '#' that belongs to a file name, encoded as %3F or
  // %23, survives it.
  rest = rest.substr(0, rest.find_first_of("?#"));
  const std::optional<std::string> decoded = percent_decode(rest);
  if (!decoded || decoded->empty() || decoded->front() != '/') return refused;
  std::error_code ec;
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return refused;
  // canonical needs an existing file, so a missing one is refused here; it also follows links,
  // which the containment check below depends on.
  const fs::path target = fs::canonical(fs::path(*decoded), ec);
  if (ec || !is_inside(real_root, target)) return refused;
  if (!fs::is_regular_file(target, ec) || ec) return refused;
  return target;
}

// For a file of 1000 bytes, "bytes=500-" gives 500 to 999, "bytes=900-2000" gives 900 to 999, and
// "bytes=1000-" is unsatisfiable. Several ranges separated by commas serve the whole file.
RangeAnswer parse_range(std::optional<std::string_view> header, std::uint64_t size) {
  RangeAnswer whole;
  if (!header) return whole;
  std::string_view h = *header;
  const std::string_view unit = "bytes=";
  if (h.substr(0, unit.size()) != unit) return whole;
  h.remove_prefix(unit.size());
  if (h.find(',') != std::string_view::npos) return whole;
  const size_t dash = h.find('-');
  if (dash == std::string_view::npos) return whole;
  const std::string_view a = h.substr(0, dash);
  const std::string_view b = h.substr(dash + 1);
  RangeAnswer out{RangeKind::Partial, {}};
  if (a.empty()) {
    const auto suffix = parse_u64(b);
    if (!suffix) return whole;
    if (*suffix == 0 || size == 0) return {RangeKind::Unsatisfiable, {}};
    // A suffix counts from the end: -200 of 1000 bytes starts at 800, and -5000 starts at 0. The
    // comparison comes first because the unsigned subtraction would wrap.
    out.range.first = *suffix >= size ? 0 : size - *suffix;
    out.range.last = size - 1;
    return out;
  }
  const auto first = parse_u64(a);
  if (!first) return whole;
  if (*first >= size) return {RangeKind::Unsatisfiable, {}};
  out.range.first = *first;
  // Cannot wrap: *first < size means that size is at least 1.
  out.range.last = size - 1;
  if (!b.empty()) {
    const auto last = parse_u64(b);
    if (!last || *last < *first) return whole;
    out.range.last = std::min(*last, size - 1);
  }
  return out;
}

}  // namespace murmelo::shell
