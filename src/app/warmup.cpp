/*
 * Loads the engines and the language-model server ahead of first use, and turns a missing voice or
 * a failed server start into a log line.
 */
#include "app/warmup.h"

#include "core/log.h"
#include "pipeline/pipeline.h"

namespace murmelo::app {

void startup_warmup(const std::shared_ptr<pipeline::Pipeline>& pipeline,
                    const std::function<void(const std::shared_ptr<pipeline::Pipeline>&)>& warm_tts) {
  pipeline->asr().warm_asr();
  // Calling an empty std::function would throw, so it is tested first.
  if (warm_tts) {
    warm_tts(pipeline);
  } else {
    core::log::info("murmelo_lib::services::tts", "warm_tts: no voice installed yet — skipping");
  }
}

void prewarm_llm_sidecar(const std::function<core::Result<llm::sidecar::ServerEndpoint>()>& ensure_running) {
  constexpr char kLibTarget[] = "murmelo_lib";
  core::Result<llm::sidecar::ServerEndpoint> running = ensure_running();
  // The failure stops here: it is not retried or passed on to the caller.
  if (!running) {
    core::log::warn(kLibTarget, "llm sidecar pre-warm failed: " + running.error().to_string());
    return;
  }
  core::log::info(kLibTarget, "llm sidecar pre-warmed", {{"port", running->port}});
}

}  // namespace murmelo::app
