// The SHA-256 a host publishes for one of its files: a release lists a digest for each file it holds, the
// model host one for each file it keeps in its large-file store. A row that carries no digest of its own is
// checked against the one its host lists, read over HTTPS just before the file is fetched.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "catalogue/catalogue.h"
#include "core/cancel.h"
#include "core/error.h"
#include "net/http_client.h"

namespace murmelo::catalogue {

// Where a host lists the digest of one file.
struct DigestListing {
  enum class Kind { ReleaseAssets, ModelTree };
  Kind kind = Kind::ReleaseAssets;
  // The listing's address. Its scheme, host and port are the only ones an answer is taken from, also after
  // redirects: no other name, not even one under the same host.
  std::string url;
  // The file's name among the release's assets, or its path in the model's tree.
  std::string entry;
};

// The address of the release host's listings that this build names: "https://" and its release API host.
std::string release_api_origin();

// Where the host of `download_url` lists that file's digest. A release download
// "{origin}/{owner}/{repo}/releases/download/{tag}/{file}" is listed at
// "{release_api}/repos/{owner}/{repo}/releases/tags/{tag}" under {file}; a model host file
// "{origin}/{owner}/{repo}/resolve/{revision}/{path}" at
// "{origin}/api/models/{owner}/{repo}/tree/{revision}/{folder of path}" under {path}. Nothing for any other
// address.
std::optional<DigestListing> digest_listing(std::string_view download_url, std::string_view release_api);

// A refusal to install that no retry lifts: the host or the build would have to change. `subject` is what
// is installed, in lower case ("the voice files"); `why` says what is wrong.
core::Error install_refusal(std::string_view subject, std::string_view why);

// Fetches `listing` and returns the lower-case hex of the SHA-256 it gives for its entry. A transfer failure
// is returned with context; every other failure is an `install_refusal` about `subject`. Setting `cancel`
// ends the fetch with "download cancelled" (the download it is for is what the user stopped), also while
// the host sends nothing.
core::Result<std::string> published_sha256(net::HttpClient& client, const DigestListing& listing,
                                           std::string_view subject, const core::CancelFlag& cancel);

// The digest `row` is checked against when it carries none of its own but its host lists one: fetched from
// its listing (see `digest_listing`, with `release_api`), or a refusal when the row's address has none.
// Nothing for a row with a digest of its own or without a listed one. `cancel` as for `published_sha256`.
core::Result<std::optional<std::string>> listed_sha256(net::HttpClient& client, const ModelFileSpec& row,
                                                       std::string_view release_api, std::string_view subject,
                                                       const core::CancelFlag& cancel);

// `url` has exactly the scheme, host and port of `origin_url` (ports spelled out or not, case aside).
bool same_origin(std::string_view url, std::string_view origin_url);

}  // namespace murmelo::catalogue
