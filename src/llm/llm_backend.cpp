/*
 * Completes a request without any model: the dictated text or the Edit Mode selection comes
 * straight back, and nothing is streamed.
 */
#include "llm/llm_backend.h"

namespace murmelo::llm {

core::Result<std::string> NoopBackend::complete(const LlmRequest& request,
                                                const CompletionControl& /*control*/,
                                                const OnDelta& /*on_delta*/) const {
  if (request.edit_mode) return request.context.value_or(std::string());
  return request.text;
}

}  // namespace murmelo::llm
