// Which backend serves the language-model passes, from the settings, and the slot that holds it.
#pragma once

#include <memory>
#include <shared_mutex>

#include "core/pool.h"
#include "llm/llm_backend.h"
#include "settings/settings.h"

namespace murmelo::llm {

// `Embedded`: the sidecar's chat; `Ollama`: a client for OllamaUrl and AiModel as they are; otherwise the
// backend that does nothing. No I/O, never fails.
LlmBackendHandle build_llm_backend(const settings::AppSettings& settings);

// One shared backend behind a read-write lock: readers clone the reference and let go of the lock before
// they use it, so a running completion keeps its backend even when the slot is replaced meanwhile.
class LlmBackendSlot {
 public:
  explicit LlmBackendSlot(LlmBackendHandle backend) : backend_(std::move(backend)) {}

  LlmBackendHandle get() const {
    std::shared_lock lock(mutex_);
    return backend_;
  }
  void replace(LlmBackendHandle backend) {
    std::unique_lock lock(mutex_);
    backend_.swap(backend);  // the old one is released after the lock
  }

 private:
  mutable std::shared_mutex mutex_;
  LlmBackendHandle backend_;
};

// Builds the backend for `settings` into `slot`; when the runtime is not `Embedded`, stops the built-in
// server in the background. Returns at once.
void reload_llm_backend(LlmBackendSlot& slot, const settings::AppSettings& settings,
                        core::BlockingPool& pool = core::runtime::blocking());

}  // namespace murmelo::llm
