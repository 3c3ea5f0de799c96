// The warm-up after start: the speech engine first, then the speech-synthesis engine, so the first
// dictation and read-aloud do not pay for loading.
#pragma once

#include <functional>
#include <memory>

#include "core/error.h"
#include "llm/sidecar.h"

namespace murmelo::pipeline {
class Pipeline;
}

namespace murmelo::app {

// Warms the pipeline's speech engine, then calls `warm_tts` (none: no speech-synthesis engine exists yet,
// which is logged as such).
void startup_warmup(const std::shared_ptr<pipeline::Pipeline>& pipeline,
                    const std::function<void(const std::shared_ptr<pipeline::Pipeline>&)>& warm_tts);

// The built-in language-model server's pre-warm: `ensure_running` once, then "llm sidecar pre-warmed" with
// its port, or the failure with its causes.
void prewarm_llm_sidecar(const std::function<core::Result<llm::sidecar::ServerEndpoint>()>& ensure_running);

}  // namespace murmelo::app
