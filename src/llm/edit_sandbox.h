// The Edit Mode sandbox: one Edit Mode request on typed text through the current backend, under the same
// deadline as every other pass.
#pragma once

#include <string>

#include "core/clock.h"
#include "core/error.h"
#include "llm/backend_choice.h"

namespace murmelo::llm {

// `slot` is the pipeline's language-model slot, nullptr while there is no pipeline. The checks run in the
// order: pipeline, instruction, text, backend.
core::Result<std::string> run_edit_sandbox(const LlmBackendSlot* slot, const std::string& text,
                                           const std::string& instruction,
                                           core::Clock& clock = core::Clock::real());

}  // namespace murmelo::llm
