/*
 * Drives one HTTP exchange with curl's multi interface on the caller's thread. `stream` configures
 * an easy handle, then loops: let curl work, collect its completion message, poll the handler,
 * wait briefly. curl's callbacks receive the same Exchange, a local of `stream`, and note there
 * whether the final head came, the handler asked to stop or it threw. After the loop a throw or a
 * stop outranks curl's result code in choosing the StreamEnd.
 */
#include "net/http_stream.h"

#include <curl/curl.h>

#include <memory>
#include <optional>

#include <fmt/format.h>

#include "core/panic.h"
#include "core/utf8.h"
#include "net/loopback.h"
#include "net/response_head.h"

namespace murmelo::net {
namespace {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// curl runs its callbacks inside the calls `stream` makes, on the same thread, so no lock is
// needed. This must outlive the transfer, because curl holds its raw address.
struct Exchange {
  const StreamHandler* handler = nullptr;
  ResponseHeadParser head;
  bool head_done = false;
  bool stopped = false;
  // A handler that threw: the exchange ends with its text as the error, and nothing unwinds through curl.
  std::optional<core::PanicInfo> panic;

  // Runs one handler call; false when it threw, which also stops the exchange.
  template <class F>
  bool call_handler(F&& body) {
    // After a throw no handler function runs again, even if curl still invokes a callback, so the
    // first panic is the one reported.
    if (panic) return false;
    panic = core::run_guarded(std::forward<F>(body));
    if (panic) stopped = true;
    return !panic;
  }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const size_t length = size * count;
  // A "100 Continue" head ends as Informational and returns here, so `on_head` sees only the 200
  // that follows. Trailer fields return here too.
  if (x.head.take(std::string_view(data, length)) != ResponseHeadParser::Line::Complete) return length;
  x.head_done = true;
  if (!x.handler->on_head) return length;
  bool kept = false;
  // Any return other than `length` makes curl end the transfer with a write error; `stopped` tells
  // `stream` that the handler caused it.
  if (!x.call_handler([&] { kept = x.handler->on_head(x.head.code(), x.head.reason()); })) return 0;
  if (!kept) {
    x.stopped = true;
    return 0;
  }
  return length;
}

size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const size_t length = size * count;
  if (!x.handler->on_body) return length;
  bool kept = false;
  if (!x.call_handler([&] { kept = x.handler->on_body(std::string_view(data, length)); })) return 0;
  if (!kept) {
    x.stopped = true;
    return 0;
  }
  return length;
}

// The poll hook, from curl's progress callback and from our own wait loop alike.
bool keep_going(Exchange& x) {
  if (!x.handler->keep_going) return true;
  bool going = false;
  if (!x.call_handler([&] { going = x.handler->keep_going(); })) return false;
  if (!going) x.stopped = true;
  return going;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // Nonzero makes curl abort with CURLE_ABORTED_BY_CALLBACK, the same code the wait loop sets when
  // its own poll says stop.
  return keep_going(*static_cast<Exchange*>(user)) ? 0 : 1;
}

core::Error transport_error(CURLcode rc, const char* buffer) {
  return core::Error(buffer[0] != '\0' ? std::string(buffer) : std::string(curl_easy_strerror(rc)));
}

bool allowed_address(std::string_view url) {
  const std::string lower = core::utf8::ascii_lower(url.substr(0, 8));
  return lower.starts_with("http://") || lower.starts_with("https://");
}

}  // namespace

StreamResult stream(const StreamRequest& request, const StreamHandler& handler) {
  StreamResult result;
  auto fail_setup = [&](std::string text) {
    result.end = StreamEnd::SendFailed;
    result.error = core::Error(std::move(text)).context("builder error");
    return result;
  };
  if (!allowed_address(request.url)) return fail_setup("URL scheme is not allowed");
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return fail_setup("out of memory");

  Exchange x;
  x.handler = &handler;
  char error_buffer[CURL_ERROR_SIZE] = {0};
  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const auto& [name, value] : request.headers) {
    const std::string line = name + ": " + value;
    // curl copies the line and returns the head of the list, which from the second field on is the
    // very pointer `headers` already owns. Releasing it first keeps `reset` from freeing the list
    // it is about to hold. On failure the old list stays owned and is freed on return.
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr) return fail_setup("out of memory");
    (void)headers.release();
    headers.reset(grown);
  }
  // Some servers wait for "100 Continue" before taking a body; ours never do.
  if (request.method == "POST") {
    curl_slist* grown = curl_slist_append(headers.get(), "Expect:");
    if (grown == nullptr) return fail_setup("out of memory");
    (void)headers.release();
    headers.reset(grown);
  }

  CURL* h = easy.get();
  // The chain stops at the first refused option. With following off, a 302 reaches the handler as
  // an ordinary head, and a 404 can likewise end as Finished with its status. NOPROGRESS must be 0
  // or curl never calls `on_progress`.
  bool ok = curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
            // An empty proxy turns off the one the environment names; none leaves it to the environment.
            curl_easy_setopt(h, CURLOPT_PROXY, bypasses_proxy(request.url) ? "" : nullptr) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_1_1}) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_HEADERDATA, &x) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_data) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_WRITEDATA, &x) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x) == CURLE_OK;
  if (ok && headers) ok = curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK;
  if (ok && request.method == "POST") {
    // curl keeps a pointer to the body, not a copy, so `request` must stay alive through the
    // transfer. The explicit size lets the body contain zero bytes, where curl would otherwise
    // stop measuring it.
    ok = curl_easy_setopt(h, CURLOPT_POST, 1L) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size())) ==
             CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data()) == CURLE_OK;
  }
  if (ok && request.connect_timeout.count() > 0) {
    ok = curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count())) ==
         CURLE_OK;
  }
  if (ok && request.total_timeout) {
    ok = curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout->count())) ==
         CURLE_OK;
  }
  if (!ok) return fail_setup("unsupported client option");
  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) return fail_setup("out of memory");

  // The multi interface lets the hook run every 50 ms even while nothing arrives, which curl's own
  // progress callback does not promise.
  CURLcode done_code = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      done_code = CURLE_OUT_OF_MEMORY;
      break;
    }
    int pending = 0;
    bool finished = false;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &pending)) {
      if (msg->msg == CURLMSG_DONE) {
        done_code = msg->data.result;
        finished = true;
      }
    }
    // Completion is tested before the poll, so a transfer that has just ended is not turned into
    // Stopped by this loop.
    if (finished || running == 0) break;
    if (!keep_going(x)) {
      done_code = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    // Returns early when a socket is ready, so under steady traffic the hook can run more often
    // than every 50 ms.
    if (curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(kStreamPollInterval.count()), nullptr) !=
        CURLM_OK) {
      done_code = CURLE_OUT_OF_MEMORY;
      break;
    }
  }
  curl_multi_remove_handle(multi.get(), h);

  // A connection lost after only a 1xx head gives status 0 and SendFailed, since `head_done` is
  // still false.
  result.status = x.head_done ? x.head.code() : 0;
  result.reason = x.head_done ? x.head.reason() : std::string();
  // `call_handler` sets `stopped` on a throw as well, so `panic` has to be tested first.
  if (x.panic) {
    // A broken handler is a failure, never a stop the caller asked for.
    result.end = x.head_done ? StreamEnd::ReadFailed : StreamEnd::SendFailed;
    result.error = core::Error(x.panic->payload.value_or(core::kNonStringPanicPayload))
                       .context("the response handler panicked");
  } else if (x.stopped) {
    // Tested before the result code, since a handler's refusal makes curl itself report an error.
    result.end = StreamEnd::Stopped;
  } else if (done_code == CURLE_OK) {
    result.end = StreamEnd::Finished;
  } else {
    result.end = x.head_done ? StreamEnd::ReadFailed : StreamEnd::SendFailed;
    core::Error error = transport_error(done_code, error_buffer);
    result.error =
        x.head_done
            ? std::move(error).context("error decoding response body")
            : std::move(error).context(fmt::format("error sending request for url ({})", request.url));
  }
  return result;
}

}  // namespace murmelo::net
