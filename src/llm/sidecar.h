// The built-in language-model server: one llama-server child per process, started on demand on a free
// loopback port with a fresh API key, health-checked once the port is seen to be the child's own (started
// on another port when someone else took it first), started again when it died, and stopped on request.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "core/cancel.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/fifo_lock.h"
#include "llm/llm_backend.h"
#include "llm/sidecar_paths.h"
#include "platform/child_process.h"

namespace murmelo::llm::sidecar {

inline constexpr std::chrono::seconds kStartDeadline{90};
inline constexpr std::chrono::milliseconds kHealthInterval{250};
inline constexpr std::chrono::seconds kHealthTimeout{2};
inline constexpr std::chrono::seconds kConnectTimeout{2};
inline constexpr int kContextTokens = 4096;
// Ports a start tries when another program takes the chosen one before the server has bound it.
inline constexpr int kPortAttempts = 3;

// How to reach a healthy server: its port and the key every request must carry.
struct ServerEndpoint {
  uint16_t port = 0;
  std::string api_key;
};

// Threads for the server: one fewer than the logical processors, between 1 and 8; 0 processors count
// as 4.
unsigned server_threads(unsigned logical_processors);

// The server's arguments after the program, in their fixed order.
std::vector<std::string> server_arguments(const std::filesystem::path& model, uint16_t port,
                                          unsigned threads);

// The environment variable llama-server reads its key from (as it would `--api-key`). The key travels
// there rather than on the command line, which every local user can read in /proc.
inline constexpr char kApiKeyVariable[] = "LLAMA_API_KEY";

class LlamaSidecar {
 public:
  explicit LlamaSidecar(core::Clock& clock = core::Clock::real()) : clock_(clock) {}
  LlamaSidecar(const LlamaSidecar&) = delete;
  LlamaSidecar& operator=(const LlamaSidecar&) = delete;

  // The endpoint of a healthy server, starting one first when none is alive. Holds the start lock for the
  // whole start and health wait. `abandon` set: a call still waiting for the lock starts nothing, and a
  // half-started server is killed; the result is then an error nobody reads.
  core::Result<ServerEndpoint> ensure_running(const core::CancelFlag& abandon = core::CancelFlag());

  // Takes the running server out, kills it and returns once it has ended. Never fails.
  void stop();

  // Never waits: true only when the lock is free and the recorded server still runs.
  bool is_running_now();

  // The recorded server's process id, for tests; nothing when none is recorded.
  std::optional<int> server_pid();

  // Held by an installation or a removal of the server's files, so only one of them runs at a time.
  std::mutex& install_lock() { return install_mutex_; }

 private:
  struct RunningServer {
    platform::ChildProcess child;
    ServerEndpoint endpoint;
  };

  core::Result<ServerEndpoint> start(const core::CancelFlag& abandon);
  // One server on `endpoint`'s port, recorded once healthy: true then; false when another process holds
  // the port (the server is killed and nothing was sent).
  core::Result<bool> start_on(const ServerEndpoint& endpoint, unsigned threads, core::Clock::Instant deadline,
                              const core::CancelFlag& abandon);

  core::Clock& clock_;
  core::FifoLock lock_;
  std::mutex install_mutex_;
  std::optional<RunningServer> server_;  // guarded by lock_
};

// The process's one sidecar, made on first use and never destroyed.
LlamaSidecar& sidecar();

// Runs one streamed chat completion on the sidecar's server.
core::Result<std::string> chat(LlamaSidecar& sidecar, const LlmRequest& request,
                               const CompletionControl& control, const OnDelta& on_delta,
                               core::Clock& clock = core::Clock::real());

// The same exchange against a known endpoint, without starting anything; `chat` uses it.
core::Result<std::string> stream_chat(const ServerEndpoint& endpoint, const LlmRequest& request,
                                      const CompletionControl& control, const OnDelta& on_delta,
                                      core::Clock& clock);

// The request body of a chat completion, compact, keys in their fixed order.
std::string chat_request_body(const LlmRequest& request);

}  // namespace murmelo::llm::sidecar

namespace murmelo::llm {

// The backend of the runtime `Embedded`: the sidecar's chat; a no-op while the server or model is missing.
class SidecarBackend final : public LlmBackend {
 public:
  explicit SidecarBackend(sidecar::LlamaSidecar& sidecar = sidecar::sidecar(),
                          core::Clock& clock = core::Clock::real())
      : sidecar_(sidecar), clock_(clock) {}

  core::Result<std::string> complete(const LlmRequest& request, const CompletionControl& control,
                                     const OnDelta& on_delta) const override;
  bool is_noop() const override { return !sidecar::is_installed(); }

 private:
  sidecar::LlamaSidecar& sidecar_;
  core::Clock& clock_;
};

}  // namespace murmelo::llm
