#include "net/http_client.h"

#include <curl/curl.h>

#include <utility>

#include <fmt/format.h>

#include "core/panic.h"
#include "net/loopback.h"
#include "net/response_head.h"

namespace murmelo::net {
namespace {

constexpr int kMaxRedirects = 10;

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

// Parses `text` into the normalised address the client requests. Only http and https with a host may be
// requested: a redirect to file:// or any other scheme is refused.
core::Result<std::string> request_address(std::string_view text) {
  UrlHandle url(curl_url());
  if (!url) return core::Error("out of memory").context("builder error");
  const std::string owned(text);
  if (const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return core::Error(curl_url_strerror(rc)).context("builder error");
  }
  const std::optional<std::string> normalised = url_part(url.get(), CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
  if (!normalised) return core::Error("Parsed Url is not a valid Uri").context("builder error");
  const std::optional<std::string> scheme = url_part(url.get(), CURLUPART_SCHEME, 0);
  const std::optional<std::string> host = url_part(url.get(), CURLUPART_HOST, 0);
  if (!scheme || (*scheme != "http" && *scheme != "https") || !host || host->empty()) {
    return core::Error("URL scheme is not allowed")
        .context(fmt::format("builder error for url ({})", *normalised));
  }
  return *normalised;
}

// `location` resolved against the address just requested, in any scheme; nothing when it holds no address.
std::optional<std::string> resolve_location(const std::string& location, const std::string& base) {
  if (location.empty()) return std::nullopt;
  UrlHandle url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  return url_part(url.get(), CURLUPART_URL, 0);
}

bool is_followed_redirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

std::optional<uint64_t> parse_length(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

enum class Head { Pending, Redirect, Refused, Accepted };

// One request of the redirect chain and, once accepted, the streaming of its body. curl calls back into
// it from curl_easy_perform on this thread.
struct Transfer {
  ResponseSink* sink = nullptr;
  const std::string* address = nullptr;  // the address this request went to
  bool error_statuses_to_sink = false;

  // The response head as it arrives; reset by an informational (1xx) head.
  ResponseHeadParser parser;
  std::optional<std::string> location;
  std::optional<uint64_t> announced_length;
  std::optional<std::string> content_range;
  bool transfer_coded = false;

  Head head = Head::Pending;
  std::string redirect_to;
  std::optional<core::Error> sink_error;  // the sink's failure, passed on unchanged

  void start_head() {
    location.reset();
    announced_length.reset();
    content_range.reset();
    transfer_coded = false;
  }

  void add_field(const std::string& field, std::string_view value) {
    if (field == "location") {
      location.emplace(value);
    } else if (field == "content-length") {
      announced_length = parse_length(value);
    } else if (field == "transfer-encoding") {
      transfer_coded = true;
    } else if (field == "content-range") {
      content_range.emplace(value);
    }
  }

  // The head is complete: follow, refuse or accept. False stops the transfer before its body is read.
  bool decide() {
    const int code = parser.code();
    if (is_followed_redirect(code) && location) {
      // A Location that holds no address is not followed: this is then the final response. An address of
      // another scheme is followed into the request check, which refuses it.
      if (std::optional<std::string> target = resolve_location(*location, *address)) {
        redirect_to = std::move(*target);
        head = Head::Redirect;
        return false;
      }
    }
    if (code >= 400 && code <= 599 && !error_statuses_to_sink) {
      head = Head::Refused;
      return false;
    }
    head = Head::Accepted;
    // The body is delimited by Content-Length only when no transfer coding frames it.
    const ResponseHead accepted{code, parser.reason(), *address,
                                transfer_coded ? std::nullopt : announced_length, content_range};
    return keep(sink->on_head(accepted));
  }

  bool on_body(std::string_view chunk) {
    if (head != Head::Accepted || sink_error) return false;
    return keep(sink->on_body(chunk));
  }

  bool keep(core::Status status) {
    if (status) return true;
    sink_error = std::move(status).error();
    return false;
  }
};

// A response handler that fails inside curl's call ends the transfer with its panic as the error.
void note_handler_panic(Transfer& t, const core::PanicInfo& info) {
  t.head = Head::Accepted;
  if (!t.sink_error) {
    t.sink_error = core::Error(info.payload.value_or(core::kNonStringPanicPayload))
                       .context("the response handler panicked");
  }
}

size_t header_callback_unguarded(char* data, size_t size, size_t count, void* user) {
  Transfer& t = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  switch (t.parser.take(std::string_view(data, length))) {
    case ResponseHeadParser::Line::Status:
      t.start_head();
      return length;
    case ResponseHeadParser::Line::Field:
      t.add_field(t.parser.field_name(), t.parser.field_value());
      return length;
    case ResponseHeadParser::Line::Complete:
      return t.decide() ? length : 0;
    case ResponseHeadParser::Line::Informational:  // the real head follows
    case ResponseHeadParser::Line::Trailer:        // fields after a chunked body are ignored
      return length;
  }
  return length;
}

size_t header_callback(char* data, size_t size, size_t count, void* user) {
  size_t taken = 0;
  if (auto panic = core::run_guarded([&] { taken = header_callback_unguarded(data, size, count, user); })) {
    note_handler_panic(*static_cast<Transfer*>(user), *panic);
    return 0;
  }
  return taken;
}

size_t body_callback(char* data, size_t size, size_t count, void* user) {
  Transfer& t = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  bool kept = false;
  if (auto panic = core::run_guarded([&] { kept = t.on_body(std::string_view(data, length)); })) {
    note_handler_panic(t, *panic);
    return 0;
  }
  return kept ? length : 0;
}

// curl calls this about once a second, with or without data, so the sink can end a stalled transfer.
int progress_callback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  Transfer& t = *static_cast<Transfer*>(user);
  if (t.sink_error) return 1;
  bool kept = false;
  if (auto panic = core::run_guarded([&] { kept = t.keep(t.sink->poll()); })) {
    note_handler_panic(t, *panic);
    return 1;
  }
  return kept ? 0 : 1;
}

bool is_https(std::string_view address) { return address.starts_with("https://"); }

core::Error get_error(std::string_view url, core::Error cause) {
  return std::move(cause).context(fmt::format("GET {}", url));
}

}  // namespace

struct HttpClient::Impl {
  struct HandleDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
  };
  std::unique_ptr<CURL, HandleDeleter> handle;
  std::unique_ptr<char[]> error_buffer = std::make_unique<char[]>(CURL_ERROR_SIZE);  // must not move
  std::string user_agent;

  // The client's error: its own line, then the transfer layer's description and the system's error.
  core::Error client_error(std::string line, CURLcode rc) const {
    const char* detail = error_buffer[0] != '\0' ? error_buffer.get() : curl_easy_strerror(rc);
    // curl keeps the system error of the last socket failure on the handle without clearing it, so it is
    // shown only for the failures it belongs to.
    long os_errno = 0;
    if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR) {
      curl_easy_getinfo(handle.get(), CURLINFO_OS_ERRNO, &os_errno);
    }
    core::Error error = os_errno != 0 ? core::Error::from_os(static_cast<int>(os_errno)).context(detail)
                                      : core::Error(detail);
    return std::move(error).context(std::move(line));
  }
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

core::Result<HttpClient> HttpClient::build(const TransferLimits& limits, std::string_view user_agent) {
  auto impl = std::make_unique<Impl>();
  impl->handle.reset(curl_easy_init());
  if (!impl->handle) return core::Error("curl_easy_init failed").context("builder error");
  impl->user_agent.assign(user_agent);
  CURL* handle = impl->handle.get();
  // Redirects are followed by our own loop, HTTP/1.1 keeps the reason phrase, no Accept-Encoding is sent so
  // the body arrives undecoded, and proxies come from the environment as curl reads them, except for
  // addresses on this machine (see `get`).
  const bool ok =
      curl_easy_setopt(handle, CURLOPT_USERAGENT, impl->user_agent.c_str()) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_1_1}) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, limits.connect_timeout_s) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes_per_s) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, limits.low_speed_time_s) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, impl->error_buffer.get()) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &header_callback) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &body_callback) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &progress_callback) == CURLE_OK &&
      (limits.ca_file.empty() ||
       curl_easy_setopt(handle, CURLOPT_CAINFO, limits.ca_file.c_str()) == CURLE_OK);
  if (!ok) return core::Error("unsupported client option").context("builder error");
  return HttpClient(std::move(impl));
}

core::Status HttpClient::get(std::string_view url, ResponseSink& sink) {
  return get(url, sink, GetOptions{});
}

core::Status HttpClient::get(std::string_view url, ResponseSink& sink, const GetOptions& options) {
  CURL* handle = impl_->handle.get();
  struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
  };
  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const std::string& field : options.headers) {
    curl_slist* grown = curl_slist_append(headers.get(), field.c_str());
    if (grown == nullptr) return get_error(url, core::Error("out of memory").context("builder error"));
    (void)headers.release();
    headers.reset(grown);
  }
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());

  core::Result<std::string> first = request_address(url);
  if (!first) return get_error(url, std::move(first).error());
  std::string address = std::move(first).value();

  for (int redirects = 0;; ++redirects) {
    Transfer t;
    t.sink = &sink;
    t.address = &address;
    t.error_statuses_to_sink = options.error_statuses_to_sink;
    impl_->error_buffer[0] = '\0';
    curl_easy_setopt(handle, CURLOPT_URL, address.c_str());
    // Decided for every address of the chain: a redirect may lead onto this machine or off it. An empty
    // proxy turns off the one the environment names; none leaves it to the environment.
    curl_easy_setopt(handle, CURLOPT_PROXY, bypasses_proxy(address) ? "" : nullptr);
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &t);
    const CURLcode rc = curl_easy_perform(handle);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, nullptr);
    if (t.head != Head::Redirect) curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
    // The sink's own stop (a cancel seen while connecting or between chunks) wins over what curl saw.
    if (t.sink_error) return std::move(*t.sink_error);

    switch (t.head) {
      case Head::Pending:
        return get_error(url,
                         impl_->client_error(fmt::format("error sending request for url ({})", address), rc));
      case Head::Refused:
        return get_error(url, core::Error(status_error_text(t.parser.code(), t.parser.reason(), address)));
      case Head::Redirect: {
        if (redirects == kMaxRedirects) {
          return get_error(url, core::Error("too many redirects")
                                    .context(fmt::format("error following redirect for url ({})", address)));
        }
        core::Result<std::string> next = request_address(t.redirect_to);
        if (!next) return get_error(url, std::move(next).error());
        // A download that asked for https must not be handed to a plain-text host on the way.
        if (is_https(address) && !is_https(*next)) {
          return get_error(url, core::Error(fmt::format("refusing a redirect from https to {}", *next))
                                    .context(fmt::format("error following redirect for url ({})", address)));
        }
        address = std::move(next).value();
        continue;
      }
      case Head::Accepted:
        if (rc != CURLE_OK) return impl_->client_error("error decoding response body", rc);
        return {};
    }
  }
}

std::string escape_reason_phrase(std::string_view phrase) {
  std::string out;
  for (const char c : phrase) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (byte >= 0x20 && byte <= 0x7E) {
          out += c;
        } else {
          out += fmt::format("\\x{:02x}", byte);
        }
    }
  }
  return out;
}

std::string status_error_text(int code, std::string_view reason, std::string_view url) {
  return fmt::format("HTTP status {} error ({:03} {}) for url ({})", code < 500 ? "client" : "server", code,
                     escape_reason_phrase(reason), url);
}

}  // namespace murmelo::net
