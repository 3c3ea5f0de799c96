/*
 * Works out where a host lists the SHA-256 of a download, fetches that listing and returns the
 * digest as lower-case hex. listed_sha256 decides whether a row needs this at all, digest_listing
 * turns the download address into a listing address and an entry name, and published_sha256
 * streams the answer through a ListingSink before release_digest or tree_digest searches the
 * parsed JSON. Addresses are compared as parsed Origin values, both for the listing's answer and
 * in same_origin. A missing, malformed or misplaced digest ends in an install_refusal and never in
 * an empty result, so a caller can't mistake it for a row that needs no check.
 */
#include "catalogue/published_digest.h"

#include <vector>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "catalogue/download.h"
#include "core/log.h"
#include "core/utf8.h"

#ifndef MURMELO_RELEASE_API_HOST
#error "MURMELO_RELEASE_API_HOST must name the release host's API host"
#endif

namespace murmelo::catalogue {
namespace {

// A listing is a few hundred kilobytes at most; anything far larger is not one.
constexpr std::size_t kListingLimitBytes = std::size_t{8} * 1024 * 1024;

// Matched exactly, in lower case, while the hex digits after it may be in either case.
constexpr std::string_view kReleaseDigestPrefix = "sha256:";

// Scheme, host and port of an absolute URL, lower-cased, the port spelled out.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
  Origin origin;
  origin.scheme = core::utf8::ascii_lower(url.substr(0, scheme_end));
  std::string_view authority = url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // User information is no part of the origin. The last "@" counts, so whatever precedes it can't
  // pass for the host.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  // An IPv6 address has colons of its own, so its port is looked for only after the closing
  // bracket: "[::1]:8443" gives host "[::1]" and port "8443". Anything but a colon after the
  // bracket is an error.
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
  if (port.empty()) {
    if (origin.scheme == "https") port = "443";
    if (origin.scheme == "http") port = "80";
  }
  origin.port = std::string(port);
  return origin;
}

// The path of an absolute URL, without its query or fragment; empty when it has none.
std::string_view path_of(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  url.remove_prefix(scheme_end + 3);
  const std::size_t slash = url.find('/');
  if (slash == std::string_view::npos) return {};
  url.remove_prefix(slash);
  return url.substr(0, url.find_first_of("?#"));
}

// The scheme and authority of an absolute URL as written: "https://host:port".
std::string_view origin_text(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  // With no path, query or fragment, end is npos and substr keeps the whole address.
  const std::size_t end = url.find_first_of("/?#", scheme_end + 3);
  return url.substr(0, end);
}

// The non-empty components of "/a/b/c"; nothing when one is empty.
std::optional<std::vector<std::string_view>> components(std::string_view path) {
  // The parts are views into the caller's text and must not outlive it.
  std::vector<std::string_view> parts;
  if (!path.starts_with('/')) return std::nullopt;
  // Each round drops the leading slash and leaves the rest starting at the next one: "/a/b" yields
  // "a", leaves "/b", then yields "b" and ends. A trailing slash leaves "/", whose part is empty,
  // so "/a/" is refused.
  while (!path.empty()) {
    path.remove_prefix(1);
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    // Dot components are refused because these parts are pasted into a listing address, where they
    // could make it point at another folder.
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    parts.push_back(part);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  }
  return parts;
}

// How the refusals name the listing's publisher.
struct Publisher {
  const char* itself;   // "its release publishes no digest for …"
  const char* listing;  // "its release listing is not valid JSON"
  const char* read;     // "reading the release listing of …"
};

Publisher publisher_of(DigestListing::Kind kind) {
  if (kind == DigestListing::Kind::ReleaseAssets) {
    return {"its release", "its release listing", "the release listing"};
  }
  return {"the model host", "the model host's listing", "the model host's listing"};
}

// Collects a listing in memory, ending the transfer at a foreign origin, an oversized body or a
// cancel. It keeps a reference to the origin and views of the texts, so these must outlive it;
// published_sha256 holds them all across the fetch.
class ListingSink final : public net::ResponseSink {
 public:
  ListingSink(const Origin& origin, std::string_view origin_shown, Publisher publisher,
              std::string_view subject, const core::CancelFlag& cancel)
      : origin_(origin),
        origin_shown_(origin_shown),
        publisher_(publisher),
        subject_(subject),
        cancel_(cancel) {}

  core::Status on_head(const net::ResponseHead& head) override {
    const std::optional<Origin> answered = origin_of(head.url);
    // An address that can't be parsed counts as foreign. Checking at the head refuses the answer
    // before its body is collected.
    if (!answered || *answered != origin_) {
      refused_ = true;
      return install_refusal(
          subject_, fmt::format("{} came from {}, not from {}", publisher_.listing, head.url, origin_shown_));
    }
    return {};
  }
  core::Status on_body(std::string_view chunk) override {
    // Tested before appending, so body_ never grows past the limit; a body of exactly 8 MiB still
    // passes.
    if (body_.size() + chunk.size() > kListingLimitBytes) {
      refused_ = true;
      return install_refusal(subject_, fmt::format("{} is far larger than any listing", publisher_.listing));
    }
    body_.append(chunk);
    return {};
  }
  core::Status poll() override {
    if (!cancel_.is_cancelled()) return {};
    // Marks the cancel as the sink's own ending, so published_sha256 returns the plain cancel text
    // without a "reading …" context around it.
    refused_ = true;
    return core::Error(kDownloadCancelledText);
  }
  const std::string& body() const { return body_; }
  // True when the sink itself ended the transfer (a refusal or a cancel).
  bool refused() const { return refused_; }

 private:
  const Origin& origin_;
  std::string_view origin_shown_;
  Publisher publisher_;
  std::string_view subject_;
  core::CancelFlag cancel_;
  std::string body_;
  bool refused_ = false;
};

// Accepts both cases, so callers lower-case the digits before returning them.
bool is_sha256_hex(std::string_view hex) {
  if (hex.size() != 64) return false;
  for (const char c : hex) {
    const char lower = core::utf8::ascii_lower(c);
    if (!((lower >= '0' && lower <= '9') || (lower >= 'a' && lower <= 'f'))) return false;
  }
  return true;
}

// The type is tested before get_ref, which throws on a value that isn't a string. A missing key or
// another type simply doesn't match.
bool names(const nlohmann::json& item, const char* key, std::string_view value) {
  const auto it = item.find(key);
  return it != item.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

// A release: {"assets": [{"name": …, "digest": "sha256:<hex>"}, …]}.
core::Result<std::string> release_digest(const nlohmann::json& listing, const DigestListing& where,
                                         std::string_view subject) {
  const auto assets = listing.is_object() ? listing.find("assets") : listing.end();
  if (!listing.is_object() || assets == listing.end() || !assets->is_array()) {
    return install_refusal(subject, "its release listing has no list of files");
  }
  for (const nlohmann::json& asset : *assets) {
    // The first asset with the wanted name decides: if its digest is missing or malformed, the
    // search ends in a refusal instead of going on to a later one.
    if (!asset.is_object() || !names(asset, "name", where.entry)) continue;
    const auto digest = asset.find("digest");
    if (digest == asset.end() || digest->is_null()) {
      return install_refusal(subject, fmt::format("its release publishes no digest for {}", where.entry));
    }
    // A value that isn't a string becomes a null pointer, so it shares the refusal for a malformed
    // digest.
    const std::string* value = digest->is_string() ? &digest->get_ref<const std::string&>() : nullptr;
    if (value == nullptr || !value->starts_with(kReleaseDigestPrefix) ||
        !is_sha256_hex(std::string_view(*value).substr(kReleaseDigestPrefix.size()))) {
      return install_refusal(subject, fmt::format("its release publishes a digest for {} that is not "
                                                  "\"sha256:\" and 64 hex digits",
                                                  where.entry));
    }
    return core::utf8::ascii_lower(std::string_view(*value).substr(kReleaseDigestPrefix.size()));
  }
  return install_refusal(subject, fmt::format("its release lists no file named {}", where.entry));
}

// A model's folder: [{"type": "file", "path": …, "lfs": {"oid": "<hex>", …}}, …]. Files outside the
// large-file store carry only the version control's own object id, which is no SHA-256 of the file.
core::Result<std::string> tree_digest(const nlohmann::json& listing, const DigestListing& where,
                                      std::string_view subject) {
  if (!listing.is_array()) return install_refusal(subject, "the model host's listing has no list of files");
  for (const nlohmann::json& file : listing) {
    if (!file.is_object() || !names(file, "path", where.entry)) continue;
    // Skips a folder that has the same path. An entry without a type is still taken as a file.
    if (file.contains("type") && !names(file, "type", "file")) continue;
    const auto lfs = file.find("lfs");
    const nlohmann::json* oid = nullptr;
    // A missing "lfs", one that isn't an object and a null "oid" all leave oid null, which is
    // reported as no digest published rather than as a malformed one.
    if (lfs != file.end() && lfs->is_object()) {
      if (const auto found = lfs->find("oid"); found != lfs->end() && !found->is_null()) oid = &*found;
    }
    if (oid == nullptr) {
      return install_refusal(subject, fmt::format("the model host publishes no digest for {}", where.entry));
    }
    if (!oid->is_string() || !is_sha256_hex(oid->get_ref<const std::string&>())) {
      return install_refusal(
          subject,
          fmt::format("the model host publishes a digest for {} that is not 64 hex digits", where.entry));
    }
    return core::utf8::ascii_lower(oid->get_ref<const std::string&>());
  }
  return install_refusal(subject, fmt::format("the model host lists no file named {}", where.entry));
}

}  // namespace

std::string release_api_origin() { return std::string("https://") + MURMELO_RELEASE_API_HOST; }

// The shape of the path alone picks the kind of listing. Query and fragment are dropped first, and
// the result owns its strings, so it may outlive download_url.
std::optional<DigestListing> digest_listing(std::string_view download_url, std::string_view release_api) {
  const std::string_view origin = origin_text(download_url);
  if (origin.empty() || !origin_of(download_url)) return std::nullopt;
  const std::optional<std::vector<std::string_view>> parts = components(path_of(download_url));
  // Five parts are the least a model file needs: owner, repository, "resolve", revision and one
  // path component. This also makes the indexing up to p[4] below valid.
  if (!parts || parts->size() < 5) return std::nullopt;
  const std::vector<std::string_view>& p = *parts;
  // For "/o/r/releases/download/v1/a.bin" the tag is p[4], "v1", and the entry p[5], "a.bin". The
  // listing address is built on release_api, not on the download's own origin, so without one
  // there is no listing.
  if (p.size() == 6 && p[2] == "releases" && p[3] == "download") {
    if (release_api.empty()) return std::nullopt;
    return DigestListing{DigestListing::Kind::ReleaseAssets,
                         fmt::format("{}/repos/{}/{}/releases/tags/{}", release_api, p[0], p[1], p[4]),
                         std::string(p[5])};
  }
  if (p[2] == "resolve") {
    std::string path;
    std::string folder;
    // Every component goes into path, and all but the last into folder.
    // "/o/r/resolve/main/x/y.bin" gives folder "/x" and path "x/y.bin"; a file at the top leaves
    // folder empty, so the address ends at the revision.
    for (std::size_t i = 4; i < p.size(); ++i) {
      if (i + 1 < p.size()) folder += fmt::format("/{}", p[i]);
      path += fmt::format("{}{}", i == 4 ? "" : "/", p[i]);
    }
    return DigestListing{DigestListing::Kind::ModelTree,
                         fmt::format("{}/api/models/{}/{}/tree/{}{}", origin, p[0], p[1], p[3], folder),
                         path};
  }
  return std::nullopt;
}

core::Error install_refusal(std::string_view subject, std::string_view why) {
  std::string named(subject);
  // The subject comes in lower case but opens the sentence here: "the voice files" becomes "The
  // voice files". Any other first character is left alone.
  if (!named.empty() && named[0] >= 'a' && named[0] <= 'z') {
    named[0] = static_cast<char>(named[0] - 'a' + 'A');
  }
  return core::Error(
      fmt::format("{} can't be installed safely ({}), and trying again won't change that", named, why));
}

// False when either address can't be parsed, so two malformed addresses never count as equal.
bool same_origin(std::string_view url, std::string_view origin_url) {
  const std::optional<Origin> a = origin_of(url);
  const std::optional<Origin> b = origin_of(origin_url);
  return a && b && *a == *b;
}

core::Result<std::string> published_sha256(net::HttpClient& client, const DigestListing& listing,
                                           std::string_view subject, const core::CancelFlag& cancel) {
  const Publisher publisher = publisher_of(listing.kind);
  const std::optional<Origin> origin = origin_of(listing.url);
  if (!origin) {
    return install_refusal(subject, fmt::format("{} {} is not an address", publisher.listing, listing.url));
  }
  ListingSink sink(*origin, origin_text(listing.url), publisher, subject, cancel);
  net::GetOptions options;
  options.headers.emplace_back("Accept: application/json");
  if (core::Status fetched = client.get(listing.url, sink, options); !fetched) {
    // The sink's own errors are already complete messages; only failures of the transfer itself
    // get the context added.
    if (sink.refused()) return std::move(fetched).error();
    return std::move(fetched).error().context(fmt::format("reading {} of {}", publisher.read, subject));
  }
  // With exceptions off, malformed or empty input yields a discarded value, which becomes a
  // refusal below.
  const nlohmann::json parsed = nlohmann::json::parse(sink.body(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) {
    return install_refusal(subject, fmt::format("{} is not valid JSON", publisher.listing));
  }
  if (listing.kind == DigestListing::Kind::ReleaseAssets) return release_digest(parsed, listing, subject);
  return tree_digest(parsed, listing, subject);
}

core::Result<std::optional<std::string>> listed_sha256(net::HttpClient& client, const ModelFileSpec& row,
                                                       std::string_view release_api, std::string_view subject,
                                                       const core::CancelFlag& cancel) {
  // An empty optional is a success that means nothing was looked up. A row's own digest takes
  // precedence even when digest_listed is set, and no request is made.
  if (row.sha256 || !row.digest_listed) return std::optional<std::string>();
  const std::optional<DigestListing> listing = digest_listing(row.url, release_api);
  // A row that asks for a listed digest but whose address fits no known listing is refused, not
  // passed on unchecked.
  if (!listing) return install_refusal(subject, "this build has no digest to check it against");
  MURMELO_TRY_ASSIGN(std::string hex, published_sha256(client, *listing, subject, cancel));
  core::log::info(kDownloadLogTarget,
                  fmt::format("{} to be checked against the digest published at {}", row.name, listing->url));
  return std::optional<std::string>(std::move(hex));
}

}  // namespace murmelo::catalogue
