// The SHA-256 a release publishes for one of its files. A build that pins no digest for the server's
// archive learns it from the release host's listing of the tagged release instead, so the archive is never
// unpacked, let alone run, without a digest it was checked against.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "net/http_client.h"

namespace murmelo::llm {

// A refusal to install the language-model server that no retry can lift: the release or the build would
// have to change. `why` says what is wrong.
core::Error server_install_refusal(std::string_view why);

// "/{owner}/{repo}/releases/tags/{tag}" for a release download path "/{owner}/{repo}/releases/download/
// {tag}/{file}"; nothing for any other path.
std::optional<std::string> release_listing_path(std::string_view download_path);

// The last component of a URL's path: the file name a release lists its file under.
std::string url_file_name(std::string_view url);

// Fetches the listing at `listing_url` and returns the lower-case hex of the "sha256:<hex>" digest that its
// `assets` entry named exactly `asset_name` carries. The listing must come, also after redirects, from the
// host `archive_url` names (that host or a name under it, with the same scheme and port). A transfer
// failure is returned with context; every other failure is a `server_install_refusal`.
core::Result<std::string> published_sha256(net::HttpClient& client, std::string_view listing_url,
                                           std::string_view archive_url, std::string_view asset_name);

}  // namespace murmelo::llm
