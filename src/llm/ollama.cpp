/*
 * Turns a request into a streamed POST to an Ollama server and the streamed reply into finished
 * text. `complete` hands over to `ollama_generate`, which builds address and body, lets
 * `run_text_stream` drive the transfer through an NDJSON parser and then judges how the reply
 * ended. The connection test sends a tiny request down the same path, but on a pool thread, so
 * that its caller can stop waiting.
 */
#include "llm/ollama.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/pool.h"
#include "llm/prompts.h"
#include "llm/stream_framing.h"
#include "llm/text_stream.h"

namespace murmelo::llm {

// The loop takes off every trailing slash, so a base ending in "//" still gives a single slash
// before "api".
std::string ollama_generate_url(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return std::string(base_url) + "/api/generate";
}

std::string ollama_request_body(const std::string& model, const LlmRequest& request) {
  const Prompt prompt = build_prompt(request);
  nlohmann::ordered_json body;
  body["model"] = model;
  body["prompt"] = prompt.user;
  body["system"] = prompt.system;
  body["stream"] = true;
  body["options"] = nlohmann::ordered_json{{"temperature", request.edit_mode ? 0.5f : 0.0f},
                                           {"num_predict", OllamaClient::kNumPredict}};
  // With the `replace` handler, invalid UTF-8 in the dictation or context becomes U+FFFD; the
  // default handler would throw here.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

core::Result<std::string> ollama_generate(const OllamaClient& client, const LlmRequest& request,
                                          const CompletionControl& control, const OnDelta& on_delta,
                                          core::Clock& clock) {
  // Blank dictation is answered without contacting the server. Edit Mode goes on even with a blank
  // instruction, because there is still a selection to give back.
  if (!request.edit_mode && is_blank(request.text)) return std::string();
  net::StreamRequest http;
  http.method = "POST";
  http.url = ollama_generate_url(client.base_url());
  http.headers = {{"content-type", "application/json"}};
  http.body = ollama_request_body(client.model(), request);
  http.connect_timeout = OllamaClient::kConnectTimeout;

  NdjsonGenerateStream ndjson;
  // The framing only borrows `ndjson`, which must outlive the transfer: its done reason is read
  // afterwards.
  StreamFraming framing{[&](std::string_view bytes) { return ndjson.feed(bytes); }, [] { return false; }};
  const StreamTexts texts{"ollama request failed", "ollama HTTP error", "ollama stream read failed",
                          fmt::format("ollama stream went quiet for {}s \xE2\x80\x94 giving up on this pass",
                                      kStreamIdleLimit.count())};
  MURMELO_TRY_ASSIGN(std::string answer, run_text_stream(http, texts, framing, control, on_delta, clock));
  // A reply cut at the token limit would paste half a rewrite over the user's selection.
  if (ndjson.done_reason() == "length") return core::Error(std::string(kTooLongText));
  // Reasoning models send their thinking first; it is never part of the answer.
  return strip_reasoning(std::move(answer));
}

core::Result<std::string> OllamaClient::complete(const LlmRequest& request, const CompletionControl& control,
                                                 const OnDelta& on_delta) const {
  return llm::ollama_generate(*this, request, control, on_delta, clock_);
}

core::Result<std::string> ping_ollama(const std::string& url, const std::string& model, core::Clock& clock,
                                      core::BlockingPool& pool) {
  // The job shares ownership of the client, since it may still be running after this function has
  // given up and returned.
  auto client = std::make_shared<OllamaClient>(url, model, clock);
  LlmRequest request;
  request.text = "ping";
  request.custom_prompt = std::string(kPingOllamaPrompt);
  CompletionControl control;
  auto handle = pool.spawn([client, request, control]() { return client->complete(request, control, {}); });
  if (!handle.wait_until(clock.now() + std::chrono::seconds(30), clock)) {
    // The flag asks the completion to end its transfer; abandoning the handle drops the result
    // without waiting for it.
    control.abandon.cancel();
    handle.abandon();
    return core::Error("That server didn't answer within 30 seconds.");
  }
  core::JoinResult<core::Result<std::string>> outcome = handle.wait();
  // This error means the job itself gave no result; a failed completion is passed on by the next
  // line.
  if (!outcome) return core::Error(outcome.error().to_string());
  return std::move(outcome).value();
}

}  // namespace murmelo::llm
