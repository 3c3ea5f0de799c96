/*
 * Starts the llama-server child on demand, checks that it owns its loopback port, and streams chat
 * completions through it. A chat first asks ensure_running for an endpoint, which reuses the
 * recorded child while it still runs and otherwise goes through start and start_on; stream_chat
 * then posts the request with that endpoint's key and collects the streamed answer. The recorded
 * server is shared state under the FIFO lock, and start and start_on rely on their caller holding
 * it. The lock is free again before the chat exchange begins, so stop can end the server while an
 * answer is still streaming.
 */
#include "llm/sidecar.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "core/log.h"
#include "llm/prompts.h"
#include "llm/sidecar_listener.h"
#include "llm/stream_framing.h"
#include "llm/text_stream.h"
#include "net/http_stream.h"

namespace murmelo::llm::sidecar {
namespace {

constexpr std::string_view kNotInstalled =
    "The AI brain isn't installed yet \xE2\x80\x94 grab it in Settings \xE2\x86\x92 Speech & AI.";
constexpr std::string_view kTooSlow =
    "the AI brain didn't come up in time \xE2\x80\x94 try again in a moment";
constexpr std::string_view kPortTaken =
    "another program is listening on the AI brain's port, so nothing was sent to it \xE2\x80\x94 try again "
    "in a moment";
constexpr std::string_view kPortUnchecked = "couldn't make sure the AI brain's port is its own";

// Asks the system for a free loopback port by binding port 0; the listener is closed again before the
// server binds it.
core::Result<uint16_t> free_loopback_port() {
  core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return core::Error::from_os(errno).context("no free local port");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 1) != 0) {
    return core::Error::from_os(errno).context("no free local port");
  }
  socklen_t len = sizeof addr;
  // Overwrites addr, which still says port 0, with the address the system really bound; the port
  // comes back in network byte order.
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return core::Error::from_os(errno);
  return ntohs(addr.sin_port);
}

// A fresh key per start, so only we can use the server we started.
core::Result<std::string> new_api_key() {
  std::array<unsigned char, 32> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // getrandom may be interrupted by a signal or deliver fewer bytes than asked, so the loop
    // continues from what is already filled.
    const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Error::from_os(errno);
    }
    filled += static_cast<std::size_t>(n);
  }
  std::string key;
  // Two digits per byte with a leading zero (10 becomes "0a"), so the key is always 64 characters
  // that are plain text in a header and an environment variable.
  for (const unsigned char b : bytes) key += fmt::format("{:02x}", b);
  return key;
}

std::string base_url(uint16_t port) { return fmt::format("http://127.0.0.1:{}", port); }

std::pair<std::string, std::string> auth_header(const std::string& key) {
  return {"Authorization", "Bearer " + key};
}

// One health probe: true for a 2xx answer within its time limit.
bool healthy(const ServerEndpoint& endpoint, const core::CancelFlag& abandon) {
  net::StreamRequest request;
  request.url = base_url(endpoint.port) + "/health";
  request.headers.push_back(auth_header(endpoint.api_key));
  request.connect_timeout = kConnectTimeout;
  request.total_timeout = kHealthTimeout;
  net::StreamHandler handler;
  // Lets a cancelled start give up during a probe as well as between probes.
  handler.keep_going = [&] { return !abandon.is_cancelled(); };
  const net::StreamResult result = net::stream(request, handler);
  // Both conditions count: the exchange must have run to its end, and the status must be a
  // success, since llama-server answers /health with an error status while the model is loading.
  return result.end == net::StreamEnd::Finished && result.status >= 200 && result.status <= 299;
}

}  // namespace

unsigned server_threads(unsigned logical_processors) {
  // The standard library reports 0 when it can't tell the processor count. Examples: 0 counts as 4
  // and gives 3, 1 gives 0 and is raised to 1, 16 gives 15 and is cut to 8.
  const unsigned n = logical_processors == 0 ? 4 : logical_processors;
  return std::clamp(n - 1, 1u, 8u);
}

std::vector<std::string> server_arguments(const std::filesystem::path& model, uint16_t port,
                                          unsigned threads) {
  // The host must stay the IPv4 loopback address: base_url connects there, and the port check
  // looks only for listeners reachable through it.
  return {"-m",     model.string(),          "--host",    "127.0.0.1",
          "--port", std::to_string(port),    "-c",        std::to_string(kContextTokens),
          "-t",     std::to_string(threads), "--no-webui"};
}

core::Result<ServerEndpoint> LlamaSidecar::ensure_running(const core::CancelFlag& abandon) {
  // Held through the whole start, so callers arriving together queue up; the later ones find the
  // server recorded and reuse it instead of spawning a second one.
  core::FifoLock::Guard guard = lock_.lock();
  // Looked at only after the lock is taken, because the wait may have lasted as long as another
  // caller's start.
  if (abandon.is_cancelled()) return core::Error(std::string(llm::kAbandonedText));
  if (server_) {
    core::Result<std::optional<platform::ExitStatus>> state = server_->child.try_wait();
    // Only a clear "still running" reuses the server. An exit status and a failed query both fall
    // through to a restart, and the reset drops the old child first.
    if (state && !state->has_value()) return server_->endpoint;
    core::log::warn(kLogTarget, "llama-server died; respawning");
    server_.reset();
  }
  return start(abandon);
}

core::Result<ServerEndpoint> LlamaSidecar::start(const core::CancelFlag& abandon) {
  if (!is_installed()) return core::Error(std::string(kNotInstalled));
  const unsigned threads = server_threads(std::thread::hardware_concurrency());
  core::Result<std::string> key = new_api_key();
  if (!key) return std::move(key).error().context("couldn't launch the AI brain");
  // One deadline for all port attempts together, so a start that loses its port twice still has 90
  // seconds in total rather than 90 for each try.
  const core::Clock::Instant deadline = clock_.now() + kStartDeadline;
  // The chosen port is free only until the server binds it: another program may take it in between.
  // Nothing is sent to that one; the server starts again on another port, a few times at most.
  for (int attempt = 1;; ++attempt) {
    MURMELO_TRY_ASSIGN(const uint16_t port, free_loopback_port());
    // Errors leave the function here at once; only a plain false, meaning the port belongs to
    // someone else, leads to another round.
    MURMELO_TRY_ASSIGN(const bool started, start_on({port, *key}, threads, deadline, abandon));
    if (started) return server_->endpoint;
    // With three attempts, the third false ends the start, so the warning below announces attempts
    // 2 and 3 at most.
    if (attempt == kPortAttempts) return core::Error(std::string(kPortTaken));
    core::log::warn(kLogTarget, "llama-server starting again on another port", {{"attempt", attempt + 1}});
  }
}

core::Result<bool> LlamaSidecar::start_on(const ServerEndpoint& endpoint, unsigned threads,
                                          core::Clock::Instant deadline, const core::CancelFlag& abandon) {
  const uint16_t port = endpoint.port;
  platform::SpawnSpec spec;
  spec.program = server_program();
  spec.args = server_arguments(model_path(), port, threads);
  spec.env = {{kApiKeyVariable, endpoint.api_key}};
  spec.library_dir = runtime_dir();
  core::Result<platform::ChildProcess> spawned = platform::ChildProcess::spawn(spec);
  if (!spawned) return std::move(spawned).error().context("couldn't launch the AI brain");
  platform::ChildProcess child = std::move(spawned).value();
  core::log::info(kLogTarget, "llama-server spawned; waiting for health",
                  {{"port", port}, {"threads", threads}});

  // Leaving the loop without recording the child drops it, which kills it.
  for (;;) {
    // Every probe carries the key, and the recorded server gets the texts: whoever listens on the port must
    // be the child. Looked at before the exit, since a server that found its port taken exits.
    core::Result<PortCheck> holder = check_port_holder(child.pid(), port);
    // An unanswered check is treated as a failure rather than as "not yet": probing anyway could
    // hand the key to an unknown listener.
    if (!holder) {
      core::log::error(kLogTarget, "llama-server port could not be checked; nothing sent",
                       {{"port", port}, {"error", holder.error().to_string()}});
      return std::move(holder).error().context(std::string(kPortUnchecked));
    }
    if (holder->holder == PortHolder::Other) {
      core::log::error(kLogTarget, "llama-server port held by another process; nothing sent",
                       {{"port", port}, {"uid", holder->other_uid.value_or(0)}});
      return false;
    }
    core::Result<std::optional<platform::ExitStatus>> state = child.try_wait();
    // A failed query isn't taken for an exit; the loop goes on and the deadline bounds it.
    if (state && state->has_value()) {
      return core::Error(
          fmt::format("the AI brain exited during startup (status {})", (*state)->to_string()));
    }
    if (abandon.is_cancelled()) return core::Error(std::string(llm::kAbandonedText));
    // While nobody listens on the port yet, the probe is skipped and the loop just waits for the
    // next round.
    if (holder->holder == PortHolder::Child && healthy(endpoint, abandon)) {
      core::log::info(kLogTarget, "llama-server healthy", {{"port", port}});
      // Moving the child into the record keeps it alive past this return; every other way out of
      // the loop drops it.
      server_.emplace(RunningServer{std::move(child), endpoint});
      return true;
    }
    // Cancelling also makes the probe come back false, so the flag is read again here, before the
    // deadline can report a cancelled start as too slow.
    if (abandon.is_cancelled()) return core::Error(std::string(llm::kAbandonedText));
    // Tested after the probe, so a server that turns healthy in the last round is still accepted.
    if (clock_.now() >= deadline) return core::Error(std::string(kTooSlow));
    (void)clock_.sleep_for(kHealthInterval, &abandon);
  }
}

void LlamaSidecar::stop() {
  std::optional<RunningServer> taken;
  {
    core::FifoLock::Guard guard = lock_.lock();
    // Only the handover happens under the lock. Killing and waiting come after it is released, so
    // ensure_running can already start a new server while the old one ends. A start in progress
    // holds the lock, so stop waits for that first.
    taken.swap(server_);
  }
  if (!taken) return;
  taken->child.kill();
  (void)taken->child.wait();
  core::log::info(kLogTarget, "llama-server stopped");
}

bool LlamaSidecar::is_running_now() {
  std::optional<core::FifoLock::Guard> guard = lock_.try_lock();
  // A lock held by someone else reads as not running, so this is false during a start and may be
  // false for a moment while another call looks at a live server.
  if (!guard || !server_) return false;
  core::Result<std::optional<platform::ExitStatus>> state = server_->child.try_wait();
  return state && !state->has_value();
}

std::optional<int> LlamaSidecar::server_pid() {
  core::FifoLock::Guard guard = lock_.lock();
  if (!server_ || server_->child.pid() <= 0) return std::nullopt;
  return server_->child.pid();
}

LlamaSidecar& sidecar() {
  static LlamaSidecar* instance = new LlamaSidecar();  // lives until the process ends, like its server
  return *instance;
}

std::string chat_request_body(const LlmRequest& request) {
  const llm::Prompt prompt = llm::build_prompt(request);
  nlohmann::ordered_json body;
  body["model"] = "qwen3";
  body["messages"] =
      nlohmann::ordered_json::array({nlohmann::ordered_json{{"role", "system"}, {"content", prompt.system}},
                                     nlohmann::ordered_json{{"role", "user"}, {"content", prompt.user}}});
  body["stream"] = true;
  // Zero makes the model take its likeliest token each time, for repeatable output; edit mode
  // allows some variation.
  body["temperature"] = request.edit_mode ? 0.5f : 0.0f;
  body["max_tokens"] = llm::chat_max_tokens(request.text, request.context, request.edit_mode);
  // The replace handler puts a substitution character where the text isn't valid UTF-8; with the
  // default handler dump would throw.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

core::Result<std::string> stream_chat(const ServerEndpoint& endpoint, const LlmRequest& request,
                                      const CompletionControl& control, const OnDelta& on_delta,
                                      core::Clock& clock) {
  net::StreamRequest http;
  http.method = "POST";
  http.url = base_url(endpoint.port) + "/v1/chat/completions";
  http.headers = {{"content-type", "application/json"}, auth_header(endpoint.api_key)};
  http.body = chat_request_body(request);
  // Unlike the health probe, this sets no total timeout, since an answer may stream far longer
  // than two seconds.
  http.connect_timeout = kConnectTimeout;

  llm::SseChatStream sse;
  // Both callbacks refer to sse, which must therefore outlive the framing; its finish reason is
  // read after the stream has ended.
  llm::StreamFraming framing{[&](std::string_view bytes) { return sse.feed(bytes); },
                             [&] { return sse.done(); }};
  const llm::StreamTexts texts{"brain request failed", "brain HTTP error", "brain stream read failed",
                               fmt::format("the AI brain went quiet for {}s \xE2\x80\x94 skipping this pass",
                                           llm::kStreamIdleLimit.count())};
  MURMELO_TRY_ASSIGN(std::string answer,
                     llm::run_text_stream(http, texts, framing, control, on_delta, clock));
  // "length" means the answer hit max_tokens and is cut off. It becomes an error instead of a
  // result, even though parts of it may already have gone to on_delta.
  if (sse.finish_reason() == "length") return core::Error(std::string(llm::kTooLongText));
  return llm::strip_reasoning(std::move(answer));
}

core::Result<std::string> chat(LlamaSidecar& sidecar, const LlmRequest& request,
                               const CompletionControl& control, const OnDelta& on_delta,
                               core::Clock& clock) {
  // Blank text outside edit mode is answered with an empty string before ensure_running, so it
  // never starts a server. Edit mode goes on even with blank text.
  if (!request.edit_mode && llm::is_blank(request.text)) return std::string();
  MURMELO_TRY_ASSIGN(const ServerEndpoint endpoint, sidecar.ensure_running(control.abandon));
  return stream_chat(endpoint, request, control, on_delta, clock);
}

}  // namespace murmelo::llm::sidecar

namespace murmelo::llm {

core::Result<std::string> SidecarBackend::complete(const LlmRequest& request,
                                                   const CompletionControl& control,
                                                   const OnDelta& on_delta) const {
  return sidecar::chat(sidecar_, request, control, on_delta, clock_);
}

}  // namespace murmelo::llm
