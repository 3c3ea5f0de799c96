/*
 * Checks how a trial run of the edit mode refuses bad input and what it sends to the model. The
 * refusals come from a table, while a FixedBackend keeps the last request and returns a prepared
 * answer, so the request can be compared field by field.
 */
#include "llm/edit_sandbox.h"

#include <gtest/gtest.h>

namespace murmelo::llm {
namespace {

// Records the request and answers with the outcome the test chose.
class FixedBackend final : public LlmBackend {
 public:
  explicit FixedBackend(core::Result<std::string> answer) : answer_(std::move(answer)) {}
  core::Result<std::string> complete(const LlmRequest& request, const CompletionControl&,
                                     const OnDelta& cb) const override {
    last = request;
    streamed = static_cast<bool>(cb);
    return answer_;
  }
  bool is_noop() const override { return false; }

  // Written from the const complete(), hence mutable. It stays empty until a call arrives, which
  // lets a test tell that the backend was asked at all.
  mutable std::optional<LlmRequest> last;
  mutable bool streamed = false;

 private:
  core::Result<std::string> answer_;
};

TEST(EditSandbox, ChecksInOrder) {
  LlmBackendSlot noop(std::make_shared<NoopBackend>());
  struct Case {
    const LlmBackendSlot* slot;
    std::string text;
    std::string instruction;
    std::string expected;
  };
  // The early rows break several rules at once, so the message shows which check comes first: a
  // missing slot, then a blank instruction, then blank text. Only the last row gets as far as the
  // check for a no-op backend.
  const Case cases[] = {
      {nullptr, "", "", "pipeline not initialized"},
      {&noop, " ", "  ", "Tell me what to change first."},
      {&noop, " \n", "shorter", "Give me some text to work on first."},
      {&noop, "text", "shorter",
       "Edit Mode needs an AI brain \xE2\x80\x94 install the built-in one in Settings \xE2\x86\x92 Speech & "
       "AI."},
  };
  for (const Case& c : cases) {
    core::Result<std::string> r = run_edit_sandbox(c.slot, c.text, c.instruction);
    ASSERT_FALSE(r) << c.expected;
    EXPECT_EQ(r.error().to_string(), c.expected);
  }
}

TEST(EditSandbox, SendsOneEditModeRequestAndAnswersAsReturned) {
  auto backend = std::make_shared<FixedBackend>(std::string(""));
  LlmBackendSlot slot(backend);
  core::Result<std::string> r = run_edit_sandbox(&slot, " Hello there ", "  make it formal ");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "");  // an empty rewrite is answered as it is
  ASSERT_TRUE(backend->last);
  // The instruction travels as the request's text and the user's text as its context, both with
  // their outer blanks.
  EXPECT_EQ(backend->last->text, "  make it formal ");
  EXPECT_EQ(backend->last->context, " Hello there ");
  EXPECT_TRUE(backend->last->edit_mode);
  EXPECT_TRUE(backend->last->spelling_words.empty());
  EXPECT_FALSE(backend->last->custom_prompt);
  EXPECT_FALSE(backend->streamed);

  LlmBackendSlot failing(
      std::make_shared<FixedBackend>(core::Error("connection refused").context("ollama request failed")));
  core::Result<std::string> e = run_edit_sandbox(&failing, "t", "i");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().to_string(), "ollama request failed: connection refused");
}

}  // namespace
}  // namespace murmelo::llm
