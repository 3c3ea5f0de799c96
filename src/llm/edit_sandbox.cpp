/*
 * Checks the input, then makes one Edit Mode request without streaming and returns the reply or a
 * message for the user.
 */
#include "llm/edit_sandbox.h"

#include "llm/cleanup.h"
#include "llm/prompts.h"

namespace murmelo::llm {

core::Result<std::string> run_edit_sandbox(const LlmBackendSlot* slot, const std::string& text,
                                           const std::string& instruction, core::Clock& clock) {
  if (slot == nullptr) return core::Error("pipeline not initialized");
  if (llm::is_blank(instruction)) return core::Error("Tell me what to change first.");
  if (llm::is_blank(text)) return core::Error("Give me some text to work on first.");
  // Taken once, so the no-op check and the completion concern the same backend even if the slot is
  // replaced in between.
  const LlmBackendHandle backend = slot->get();
  if (backend->is_noop()) {
    return core::Error(
        "Edit Mode needs an AI brain \xE2\x80\x94 install the built-in one in Settings \xE2\x86\x92 Speech & "
        "AI.");
  }
  LlmRequest request;
  // The instruction goes in as the text, and the text to be edited as its context.
  request.text = instruction;
  request.context = text;
  request.edit_mode = true;
  core::Result<std::string> reply =
      cleanup::complete_with_deadline(backend, request, core::CancelFlag(), OnDelta(), clock);
  if (!reply) return core::Error(reply.error().to_string());
  return reply;
}

}  // namespace murmelo::llm
