/*
 * Finds the SHA-256 that a release listing gives for one file. `published_sha256` first compares
 * the listing's address with the archive's, then fetches it through `ListingSink`, which checks
 * the address reported with the response and caps the size, and finally `digest_from_listing`
 * picks the entry. Two small helpers derive the listing path and the file name from a download
 * address. Whatever is wrong with the listing ends in a `server_install_refusal`; only transfer
 * failures keep their own error.
 */
#include "llm/release_digest.h"

#include <vector>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "core/utf8.h"

namespace murmelo::llm {
namespace {

// A release's listing is a few hundred kilobytes at most; anything far larger is not one.
constexpr std::size_t kListingLimitBytes = std::size_t{8} * 1024 * 1024;

constexpr std::string_view kDigestPrefix = "sha256:";

// Scheme, host and port of an absolute URL, lower-cased, the port spelled out.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
};

// An authority of "u@Host:8443" yields host "host" and port "8443". Nothing is returned when the
// scheme or host is empty or a bracketed host is malformed.
std::optional<Origin> origin_of(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
  Origin origin;
  origin.scheme = core::utf8::ascii_lower(url.substr(0, scheme_end));
  std::string_view authority = url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // What stands before the last "@" is user information, not the host; left in, it would take part
  // in the host comparison.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  // A bracketed IPv6 host has colons of its own, so the port is looked for only after "]". The
  // brackets stay part of the host.
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      port = authority.substr(close + 2);
    }
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  origin.host = core::utf8::ascii_lower(host);
  // Filling in the default port makes an https address without a port equal to one that spells out
  // 443. Other schemes keep an empty port.
  if (port.empty()) {
    if (origin.scheme == "https") port = "443";
    if (origin.scheme == "http") port = "80";
  }
  origin.port = std::string(port);
  return origin;
}

// The release host may serve its listings from a name under the one it serves downloads from (an "api."
// host), never from an unrelated one.
bool same_release_host(std::string_view url, const Origin& archive) {
  const std::optional<Origin> origin = origin_of(url);
  if (!origin || origin->scheme != archive.scheme || origin->port != archive.port) return false;
  // The added dot makes the match end at a label border: for archive host "a.test", "api.a.test"
  // passes but "ba.test" does not.
  return origin->host == archive.host || origin->host.ends_with("." + archive.host);
}

// Collects the listing's body in memory. It keeps a reference to the archive's origin, which must
// outlive it, and `refused_` lets the caller tell the sink's own refusal from a failed transfer.
class ListingSink final : public net::ResponseSink {
 public:
  explicit ListingSink(const Origin& archive) : archive_(archive) {}

  core::Status on_head(const net::ResponseHead& head) override {
    if (!same_release_host(head.url, archive_)) {
      refused_ = true;
      return server_install_refusal(
          fmt::format("its release listing came from {}, not from the host of its archive", head.url));
    }
    return {};
  }
  core::Status on_body(std::string_view chunk) override {
    // Tested before appending, so `body_` never grows past the limit; a body of exactly 8 MiB
    // still passes.
    if (body_.size() + chunk.size() > kListingLimitBytes) {
      refused_ = true;
      return server_install_refusal("its release listing is far larger than any listing");
    }
    body_.append(chunk);
    return {};
  }
  const std::string& body() const { return body_; }
  // True when the sink itself ended the transfer with a refusal.
  bool refused() const { return refused_; }

 private:
  const Origin& archive_;
  std::string body_;
  bool refused_ = false;
};

bool is_sha256_hex(std::string_view hex) {
  if (hex.size() != 64) return false;
  for (const char c : hex) {
    const char lower = core::utf8::ascii_lower(c);
    if (!((lower >= '0' && lower <= '9') || (lower >= 'a' && lower <= 'f'))) return false;
  }
  return true;
}

core::Result<std::string> digest_from_listing(std::string_view text, std::string_view asset_name) {
  // With exceptions off, malformed JSON comes back as a discarded value, which is tested next.
  const nlohmann::json listing = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (listing.is_discarded()) return server_install_refusal("its release listing is not valid JSON");
  // `find` is called on objects only; for other JSON `assets` is a mere placeholder, and the
  // following test rejects it by type first.
  const auto assets = listing.is_object() ? listing.find("assets") : listing.end();
  if (!listing.is_object() || assets == listing.end() || !assets->is_array()) {
    return server_install_refusal("its release listing has no list of files");
  }
  for (const nlohmann::json& asset : *assets) {
    if (!asset.is_object()) continue;
    const auto name = asset.find("name");
    // Names must match exactly, including case. The first match decides: if its digest is missing
    // or malformed, the search ends in a refusal and does not go on to a later entry.
    if (name == asset.end() || !name->is_string() || name->get_ref<const std::string&>() != asset_name) {
      continue;
    }
    const auto digest = asset.find("digest");
    if (digest == asset.end() || digest->is_null()) {
      return server_install_refusal(fmt::format("its release publishes no digest for {}", asset_name));
    }
    const std::string* value = digest->is_string() ? &digest->get_ref<const std::string&>() : nullptr;
    if (value == nullptr || !value->starts_with(kDigestPrefix) ||
        !is_sha256_hex(std::string_view(*value).substr(kDigestPrefix.size()))) {
      return server_install_refusal(fmt::format(
          "its release publishes a digest for {} that is not \"sha256:\" and 64 hex digits", asset_name));
    }
    // Lower-casing gives the digest one form, however the release wrote it.
    return core::utf8::ascii_lower(std::string_view(*value).substr(kDigestPrefix.size()));
  }
  return server_install_refusal(fmt::format("its release lists no file named {}", asset_name));
}

}  // namespace

core::Error server_install_refusal(std::string_view why) {
  return core::Error(fmt::format(
      "The AI brain's server can't be installed safely ({}), and trying again won't change that", why));
}

std::optional<std::string> release_listing_path(std::string_view download_path) {
  // "/{owner}/{repo}/releases/download/{tag}/{file}"
  std::vector<std::string_view> parts;
  std::string_view rest = download_path;
  if (!rest.starts_with('/')) return std::nullopt;
  // Each round drops one slash and takes the text up to the next.
  // "/o/r/releases/download/v1/f.zip" gives six parts and becomes "/repos/o/r/releases/tags/v1".
  while (!rest.empty()) {
    rest.remove_prefix(1);
    const std::size_t slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  if (parts.size() != 6 || parts[2] != "releases" || parts[3] != "download") return std::nullopt;
  // Doubled or trailing slashes produce empty parts, which can still add up to six; they are
  // turned away here.
  for (const std::string_view part : parts) {
    if (part.empty()) return std::nullopt;
  }
  return fmt::format("/repos/{}/{}/releases/tags/{}", parts[0], parts[1], parts[4]);
}

std::string url_file_name(std::string_view url) {
  // Query and fragment go first because they may hold slashes: "d/f.zip?x=a/b" must give "f.zip",
  // not "b".
  url = url.substr(0, url.find_first_of("?#"));
  const std::size_t slash = url.rfind('/');
  return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

core::Result<std::string> published_sha256(net::HttpClient& client, std::string_view listing_url,
                                           std::string_view archive_url, std::string_view asset_name) {
  const std::optional<Origin> archive = origin_of(archive_url);
  // Checked before the request, so an unrelated host is not even contacted.
  if (!archive || !same_release_host(listing_url, *archive)) {
    return server_install_refusal(
        fmt::format("its release listing {} is not on the host of its archive", listing_url));
  }
  ListingSink sink(*archive);
  net::GetOptions options;
  options.headers.emplace_back("Accept: application/json");
  if (core::Status fetched = client.get(listing_url, sink, options); !fetched) {
    // A refusal is passed on unchanged, as it is already worded as final; a transfer failure gets
    // context instead, since a retry may help.
    if (sink.refused()) return std::move(fetched).error();
    return std::move(fetched).error().context("reading the release listing of the AI brain's server");
  }
  return digest_from_listing(sink.body(), asset_name);
}

}  // namespace murmelo::llm
