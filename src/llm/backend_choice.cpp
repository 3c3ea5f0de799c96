/*
 * Maps the runtime setting to a backend and swaps it into the shared slot; a value that matches no
 * case ends in the backend that does nothing.
 */
#include "llm/backend_choice.h"

#include "core/pool.h"
#include "llm/ollama.h"
#include "llm/sidecar.h"

namespace murmelo::llm {

LlmBackendHandle build_llm_backend(const settings::AppSettings& settings) {
  switch (settings.llm_runtime) {
    case settings::LlmRuntime::Embedded:
      return std::make_shared<SidecarBackend>();
    case settings::LlmRuntime::Ollama:
      return std::make_shared<OllamaClient>(settings.ollama_url, settings.ai_model);
    case settings::LlmRuntime::Disabled:
      break;
  }
  return std::make_shared<NoopBackend>();
}

void reload_llm_backend(LlmBackendSlot& slot, const settings::AppSettings& settings,
                        core::BlockingPool& pool) {
  slot.replace(build_llm_backend(settings));
  // The swap has already happened, so whoever asks the slot from here on gets the new backend.
  if (settings.llm_runtime != settings::LlmRuntime::Embedded) {
    pool.spawn([] { sidecar::sidecar().stop(); }).abandon();
  }
}

}  // namespace murmelo::llm
