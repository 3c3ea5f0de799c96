// The backend of the runtime `Ollama`: a user-run Ollama server's generate endpoint, streamed as
// newline-delimited JSON.
#pragma once

#include <chrono>
#include <string>

#include "core/clock.h"
#include "core/pool.h"
#include "llm/llm_backend.h"

namespace murmelo::llm {

class OllamaClient final : public LlmBackend {
 public:
  static constexpr std::chrono::seconds kConnectTimeout{5};
  static constexpr int kNumPredict = 1024;

  // Takes the base address and model name as they are; does no I/O.
  OllamaClient(std::string base_url, std::string model, core::Clock& clock = core::Clock::real())
      : base_url_(std::move(base_url)), model_(std::move(model)), clock_(clock) {}

  core::Result<std::string> complete(const LlmRequest& request, const CompletionControl& control,
                                     const OnDelta& on_delta) const override;
  bool is_noop() const override { return false; }

  const std::string& base_url() const { return base_url_; }
  const std::string& model() const { return model_; }

 private:
  std::string base_url_;
  std::string model_;
  core::Clock& clock_;
};

// One completion on an Ollama server: the reply without reasoning blocks, trimmed, or an error.
core::Result<std::string> ollama_generate(const OllamaClient& client, const LlmRequest& request,
                                          const CompletionControl& control, const OnDelta& on_delta,
                                          core::Clock& clock = core::Clock::real());

// The generate address: the base without trailing "/" and then "/api/generate".
std::string ollama_generate_url(std::string_view base_url);

// The request body, members in their fixed order.
std::string ollama_request_body(const std::string& model, const LlmRequest& request);

// The connection test of the settings page: "ping" with its own prompt, given up after 30 seconds.
inline constexpr char kPingOllamaPrompt[] = "Reply with the single word: pong.";
core::Result<std::string> ping_ollama(const std::string& url, const std::string& model,
                                      core::Clock& clock = core::Clock::real(),
                                      core::BlockingPool& pool = core::runtime::blocking());

}  // namespace murmelo::llm
