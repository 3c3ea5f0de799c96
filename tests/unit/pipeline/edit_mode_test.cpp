// The Edit Mode rewrite: every outcome of the language-model call, the history row and where the rewrite
// goes.
#include <gtest/gtest.h>

#include "pipeline_fixture.h"

namespace murmelo::pipeline {
namespace {

using testing::PipelineScenario;

// Holds a selection in the fake grabber before any pipeline exists, so a test only scripts the
// model, calls build() and speaks. The shared fixture owns the sink, the store and the model, and
// nothing clears them between rewrites.
class EditMode : public PipelineScenario {
 protected:
  EditMode() { grabber->selection = "hey can u send it"; }

  // Speaks the instruction over the selection and runs the job.
  void rewrite() {
    // Both assertions return only from this helper, so a failed one is reported but the calling
    // test carries on with its own checks.
    ASSERT_TRUE(record(2.0, 0.5, CaptureMode::EditInstruction).ok());
    ASSERT_EQ(run_jobs(), 1);
  }
  std::vector<history::HistoryEntry> edits() {
    // Only Edit Mode rows are asked for, at most 100. A failed search gives an empty list, just as
    // no rows would.
    auto found = history::search(*store, std::nullopt, 100, history::HistoryKind::EditMode);
    return found.ok() ? *found : std::vector<history::HistoryEntry>{};
  }
};

TEST_F(EditMode, TheRewriteReplacesTheSelectionStreamsAndIsKept) {
  llm->reply = "Could you please send it?";
  build({"make it polite"});
  rewrite();
  ASSERT_EQ(llm->requests.size(), 1u);
  EXPECT_EQ(llm->requests[0].text, "make it polite");
  EXPECT_EQ(llm->requests[0].context, "hey can u send it");
  EXPECT_TRUE(llm->requests[0].edit_mode);
  EXPECT_FALSE(llm->requests[0].custom_prompt);
  EXPECT_EQ(injector->injected, std::vector<std::string>{"Could you please send it?"});
  EXPECT_EQ(results().at(0), (nlohmann::json{{"text", "Could you please send it?"}, {"raw", nullptr}}));
  // The fake model cuts the 25-byte reply at 25 / 2 = 12, giving "Could you pl" and "ease send
  // it?". Joining the two pieces therefore has to restore the whole text in order.
  const auto chunks = testing::events_named(*sink, "edit-mode://chunk");
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0]["text"].get<std::string>() + chunks[1]["text"].get<std::string>(),
            "Could you please send it?");
  ASSERT_EQ(edits().size(), 1u);
  // The row's raw text is the selection that was rewritten, not the spoken instruction.
  EXPECT_EQ(edits()[0].raw_text, "hey can u send it");
  EXPECT_EQ(edits()[0].cleaned_text, "Could you please send it?");
  EXPECT_FALSE(edits()[0].audio_path);
  // record() ran for 2.0 seconds, hence 2000 ms.
  EXPECT_EQ(edits()[0].duration_ms, 2000);
  // rows() filters by no kind, so a dictation row left beside the edit would raise this count to
  // two.
  EXPECT_EQ(rows().size(), 1u);  // no pending dictation row
  EXPECT_EQ(statuses(),
            (std::vector<std::string>{"listening", "processing", "processing", "injecting", "idle"}));
  EXPECT_FALSE(logs.contains("mlo-timing"));
}

// One pipeline serves all the cases and the sink is never cleared, so each emptiness check also
// covers the cases before it.
TEST_F(EditMode, OutcomesWithoutARewriteLeaveTheSelectionAlone) {
  struct Case {
    const char* name;
    std::optional<std::string> reply;
    std::optional<std::string> error;
    bool cancel;
    std::string last;
  };
  const Case cases[] = {
      {"blank rewrite", " \n ", std::nullopt, false,
       "error: The rewrite came back empty — I left your text alone."},
      {"model error", std::nullopt, "the AI pass took longer than 90s — skipped it this time", false,
       "error: the AI pass took longer than 90s — skipped it this time"},
      {"cancelled while streaming", "never shown", std::nullopt, true, "idle"},
  };
  build({"make it polite"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reply, error and hook are all set anew for each case, because the fake model looks at the
    // error before the reply and would otherwise repeat the previous outcome.
    llm->reply = c.reply;
    llm->error = c.error;
    // The hook runs before the fake model checks its cancel token, so the reply is never streamed
    // and the run ends in "idle" instead of an error.
    llm->on_complete = c.cancel ? std::function<void()>([this] { pipeline->cancel(); }) : nullptr;
    rewrite();
    EXPECT_EQ(statuses().back(), c.last);
    EXPECT_TRUE(results().empty());
    EXPECT_TRUE(edits().empty());
    EXPECT_TRUE(injector->injected.empty());
  }
  EXPECT_TRUE(
      logs.contains("WARN edit mode failed: the AI pass took longer than 90s — skipped it this time"));

  // A job that arrives without a selection asks for one.
  CaptureJob job;
  // Built by hand instead of through record(), so no selection is attached. The generation is read
  // here, after the cancelled case, to match the pipeline's present one. 16000 samples at 16000 Hz
  // agree with the stated second.
  job.mode = CaptureMode::EditInstruction;
  job.generation = pipeline->current_generation();
  job.samples.assign(16000, 0.5f);
  job.sample_rate = 16000;
  job.duration_s = 1.0f;
  job.peak = 0.5f;
  run_job_guarded(pipeline->job_services(), std::move(job));
  EXPECT_EQ(statuses().back(), "error: No selection to rewrite — Edit Mode needs highlighted text.");
}

TEST_F(EditMode, DeliveryFollowsTheSettingsTheFocusAndTheInjector) {
  struct Case {
    const char* name;
    bool typing;
    bool history;
    bool focus_moves;
    std::optional<std::string> inject_error;
    // Expected calls to copy_to_clipboard(). The list stays empty when injection itself failed on
    // the clipboard, while a typing failure falls back to one copy.
    std::vector<std::string> copied;
    std::string last;
  };
  const Case cases[] = {
      {"typing off", false, true, false, std::nullopt, {}, "idle"},
      {"focus moved",
       true,
       true,
       true,
       std::nullopt,
       {"Polite."},
       "error: You've moved on — your text is on the clipboard (Ctrl+V) and in History."},
      {"focus moved, no history",
       true,
       false,
       true,
       std::nullopt,
       {"Polite."},
       "error: You've moved on — your text is on the clipboard (Ctrl+V)."},
      {"typing failed",
       true,
       false,
       false,
       "typing refused",
       {"Polite."},
       "error: inject: typing refused — the rewrite is on the clipboard (Ctrl+V)."},
      {"clipboard failed",
       true,
       true,
       false,
       "clipboard unavailable: busy",
       {},
       "error: inject: clipboard unavailable: busy"},
  };
  llm->reply = "Polite.";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh injector starts with an empty copied list. It has to be in place before build(),
    // which hands the pointer to the pipeline.
    injector = std::make_shared<testing::FakeInjector>();
    injector->inject_error = c.inject_error;
    build({"make it polite"});
    set([&](AppSettings& s) {
      s.copy_to_clipboard_automatically = c.typing;
      s.history_enabled = c.history;
    });
    ASSERT_TRUE(record(2.0, 0.5, CaptureMode::EditInstruction).ok());
    // Moved after the capture has finished and before its job runs, so the window differs from the
    // one seen at capture.
    if (c.focus_moves) focus->set({"XTerm", "", "xterm", 9});
    // The store and the sink outlive each case, so the checks compare growth against these counts
    // instead of totals.
    const size_t before = edits().size();
    const size_t history_before = history_events();
    ASSERT_EQ(run_jobs(), 1);
    // Puts back the fake's default window, otherwise the next case would begin its capture in the
    // terminal.
    focus->set({"Chrome_WidgetWin_1", "Notes", "editor.exe", 42});
    EXPECT_EQ(statuses().back(), c.last);
    EXPECT_EQ(injector->copied, c.copied);
    EXPECT_EQ(edits().size(), before + (c.history ? 1 : 0));
    EXPECT_EQ(history_events(), history_before + (c.history ? 1 : 0));
    // The result event is expected in each case, even when nothing is typed or copied.
    EXPECT_EQ(results().back()["text"], "Polite.");
  }
  EXPECT_TRUE(logs.contains("INFO focus changed since edit capture — clipboard only"));
  EXPECT_TRUE(logs.contains("WARN edit mode failed: inject: typing refused"));
}

}  // namespace
}  // namespace murmelo::pipeline
