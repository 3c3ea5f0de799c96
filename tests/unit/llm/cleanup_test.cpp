/*
 * Runs the cleanup of dictated text against scripted models and checks the returned text, the
 * requests and the log lines. A ScriptedBackend records each request and answers through a
 * function of the test, which can fail a call, send a blank reply or move the fake clock. The rule
 * behind the chunk tests is that words are not lost: a chunk whose call fails, whose reply is
 * rejected or that is not sent at all stays as it was spoken. Further tests cover the choice of
 * spelling words, the deadline around a single call and the events that carry streamed pieces.
 */
#include "llm/cleanup.h"

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/event_sink.h"
#include "llm/guard.h"
#include "log_capture.h"

namespace murmelo::llm {
namespace {

using ::testing::ElementsAre;

// Answers each request through a function of the test and records what it was asked.
class ScriptedBackend final : public LlmBackend {
 public:
  using Answer =
      std::function<core::Result<std::string>(const LlmRequest&, const CompletionControl&, const OnDelta&)>;
  explicit ScriptedBackend(Answer answer, bool noop = false) : answer_(std::move(answer)), noop_(noop) {}

  core::Result<std::string> complete(const LlmRequest& request, const CompletionControl& control,
                                     const OnDelta& on_delta) const override {
    {
      // The lock covers only the recording. The answer runs outside it, because it may block for
      // long and requests() must stay usable meanwhile. complete() is const, hence the mutable
      // members.
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    return answer_(request, control, on_delta);
  }
  bool is_noop() const override { return noop_; }

  std::vector<LlmRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  Answer answer_;
  bool noop_;
  mutable std::mutex mutex_;
  mutable std::vector<LlmRequest> requests_;
};

// Returns each chunk as it was sent, so the result shows only what splitting, trimming and joining
// did to the text.
std::shared_ptr<ScriptedBackend> echo_backend() {
  return std::make_shared<ScriptedBackend>(
      [](const LlmRequest& r, const CompletionControl&, const OnDelta&) -> core::Result<std::string> {
        return r.text;
      });
}

// Counts the full stop: 150 gives 149 letters and the stop. chars must be at least 1, since 0
// would wrap around in the subtraction.
std::string sentence(char c, std::size_t chars) { return std::string(chars - 1, c) + "."; }

TEST(NoopBackend, Answers) {
  NoopBackend noop;
  LlmRequest r;
  r.text = "  as spoken  ";
  bool called = false;
  const OnDelta cb = [&](std::string_view) { called = true; };
  EXPECT_EQ(noop.complete(r, {}, cb).value(), "  as spoken  ");
  // In edit mode the answer comes from the context and not from the text: empty while there is
  // none, later " sel " with its blanks.
  r.edit_mode = true;
  EXPECT_EQ(noop.complete(r, {}, cb).value(), "");
  r.context = " sel ";
  EXPECT_EQ(noop.complete(r, {}, cb).value(), " sel ");
  EXPECT_FALSE(called);
  EXPECT_TRUE(noop.is_noop());
}

TEST(CleanupPass, NoopAndBlankTextComeBackUnchanged) {
  testing::LogCapture logs;
  auto noop = std::make_shared<NoopBackend>();
  EXPECT_EQ(cleanup::run(noop, "  keep me  ", {}, std::nullopt, std::nullopt, core::CancelFlag()),
            "  keep me  ");
  EXPECT_THAT(logs.lines(),
              ElementsAre(::testing::HasSubstr(
                  "cleanup skipped \xE2\x80\x94 the LLM stage is a no-op (not installed or disabled)")));

  testing::LogCapture quiet;
  auto backend = echo_backend();
  // Blank text is returned before the backend is asked, with its white space untouched and without
  // a log line.
  EXPECT_EQ(cleanup::run(backend, " \n ", {}, std::nullopt, std::nullopt, core::CancelFlag()), " \n ");
  EXPECT_TRUE(quiet.lines().empty());
  EXPECT_TRUE(backend->requests().empty());
}

TEST(CleanupPass, ChunksAreJudgedAndJoinedBySpaces) {
  testing::LogCapture logs;
  // Four sentences of 150 characters in two chunks; the second chunk fails, then a third chunk is accepted.
  const std::string text = sentence('a', 150) + "\n\n" + sentence('b', 150) + " " + sentence('c', 150) + " " +
                           sentence('d', 150) + " " + sentence('e', 150);
  // Counts the calls from 0. Two sentences of 150 characters fit into a chunk of 400 and three do
  // not, so the chunks are a with b, c with d, and e alone. Call 1 fails, which is why c and d
  // come back without the X. The blank line after a turns into a single space.
  std::atomic<int> call{0};
  auto backend = std::make_shared<ScriptedBackend>(
      [&](const LlmRequest& r, const CompletionControl&, const OnDelta& cb) -> core::Result<std::string> {
        // The pass hands over an empty callback, so chunks are not streamed.
        EXPECT_FALSE(cb);
        const int n = call++;
        if (n == 1) return core::Error("boom").context("brain request failed");
        return "X" + r.text;
      });
  // Nothing advances this clock, which makes elapsed_ms exactly 0 in the log line below.
  core::FakeClock clock;
  const std::string out =
      cleanup::run(backend, text, {}, std::nullopt, std::nullopt, core::CancelFlag(), clock);
  EXPECT_EQ(out, "X" + sentence('a', 150) + " " + sentence('b', 150) + " " + sentence('c', 150) + " " +
                     sentence('d', 150) + " " + "X" + sentence('e', 150));
  EXPECT_TRUE(
      logs.contains("cleanup failed on chunk 1/3 \xE2\x80\x94 keeping raw: brain request failed: boom"));
  EXPECT_TRUE(
      logs.contains("cleanup pass complete total=3 accepted=2 rejected=0 failed=1 skipped=0 elapsed_ms=0"));
}

TEST(CleanupPass, RejectedReplyKeepsTheChunkAndIsLogged) {
  testing::LogCapture logs;
  auto backend = std::make_shared<ScriptedBackend>(
      [](const LlmRequest&, const CompletionControl&, const OnDelta&) -> core::Result<std::string> {
        return std::string("   ");
      });
  // The kept chunk is the trimmed one: 26 characters go in and 24 are judged and returned. The
  // reply is counted before trimming, so its three blanks are logged as candidate_chars=3.
  EXPECT_EQ(
      cleanup::run(backend, " Meeting tomorrow morning ", {}, std::nullopt, std::nullopt, core::CancelFlag()),
      "Meeting tomorrow morning");
  EXPECT_TRUE(
      logs.contains("cleanup candidate rejected by the gate \xE2\x80\x94 keeping the user's words chunk=0 "
                    "reason=\"empty\" candidate_chars=3 input_chars=24"));
}

TEST(CleanupPass, CancelBeforeThePassSkipsEveryChunk) {
  testing::LogCapture logs;
  auto backend = echo_backend();
  core::CancelFlag cancel;
  cancel.cancel();
  // Two sentences of 300 characters do not fit into one chunk, hence the 2 in the log line.
  // Joining them with a space gives back the same text.
  const std::string text = sentence('a', 300) + " " + sentence('b', 300);
  EXPECT_EQ(cleanup::run(backend, text, {}, std::nullopt, std::nullopt, cancel), text);
  EXPECT_TRUE(backend->requests().empty());
  EXPECT_TRUE(logs.contains("cleanup budget/cancel hit \xE2\x80\x94 2 chunk(s) kept raw"));
}

// The budget is checked before a chunk starts and does not cut off one under way: the second chunk
// starts at 46 s, and its reply is still used although it ends at 92 s.
TEST(CleanupPass, BudgetStopsNewChunksAfterNinetySeconds) {
  core::FakeClock clock;
  auto backend = std::make_shared<ScriptedBackend>(
      [&](const LlmRequest& r, const CompletionControl&, const OnDelta&) -> core::Result<std::string> {
        clock.advance(std::chrono::seconds(46));  // the model's own time, within the call deadline
        return "X" + r.text;
      });
  const std::string text = sentence('a', 300) + " " + sentence('b', 300) + " " + sentence('c', 300);
  const std::string out =
      cleanup::run(backend, text, {}, std::nullopt, std::nullopt, core::CancelFlag(), clock);
  // 0 s and 46 s are within the budget, 92 s is not.
  EXPECT_EQ(out, "X" + sentence('a', 300) + " X" + sentence('b', 300) + " " + sentence('c', 300));
}

TEST(CleanupPass, CustomPromptMakesOneChunkAndReachesTheRequest) {
  auto backend = echo_backend();
  const std::string text = "  " + std::string(2000, 'w') + "  ";
  // An entry supplies its second text, trimmed, or its first text when the second is empty: "
  // Kubernetes " becomes Kubernetes, and " anya " without a second text becomes anya.
  std::vector<settings::DictionaryEntry> dictionary = {{"kube", " Kubernetes ", true}, {" anya ", "", true}};
  EXPECT_EQ(cleanup::run(backend, text, dictionary, std::string("Be brief."), std::string("ctx"),
                         core::CancelFlag()),
            std::string(2000, 'w'));
  const auto requests = backend->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].custom_prompt, "Be brief.");
  EXPECT_EQ(requests[0].context, "ctx");
  EXPECT_EQ(requests[0].spelling_words, (std::vector<std::string>{"Kubernetes", "anya"}));
  EXPECT_FALSE(requests[0].edit_mode);
}

// A text of up to 400 characters goes out whole, without being split. The splitter alone would
// make two chunks of the first case, because 200 and 200 characters with a space between them need
// 401. With one character more the text is split after its full stop.
TEST(CleanupPass, SingleChunkLimitIs400Characters) {
  for (const auto& [chars, sent] : {std::pair<std::size_t, std::size_t>{400, 1}, {401, 2}}) {
    auto backend = echo_backend();
    const std::string text = sentence('a', 200) + std::string(chars - 200, 'b');
    (void)cleanup::run(backend, text, {}, std::nullopt, std::nullopt, core::CancelFlag());
    EXPECT_EQ(backend->requests().size(), sent) << chars;
  }
}

// At most 50 words are returned. Entries whose first text occurs in the dictation come first, in
// the order of the dictionary and without regard to case; the other places are filled from the
// start of the list, beginning with Word0.
TEST(SpellingWords, OverFiftyEntriesPreferThoseInTheText) {
  std::vector<settings::DictionaryEntry> dictionary;
  for (int i = 0; i < 60; ++i)
    dictionary.push_back({"pat" + std::to_string(i), "Word" + std::to_string(i), true});
  const auto words = cleanup::spelling_words(dictionary, "we said PAT55 and pat7");
  ASSERT_EQ(words.size(), 50u);
  EXPECT_EQ(words[0], "Word5");  // "pat5" occurs inside "pat55"
  EXPECT_EQ(words[1], "Word7");
  EXPECT_EQ(words[2], "Word55");
  EXPECT_EQ(words[3], "Word0");
  // An entry with two blank texts yields no word.
  EXPECT_EQ(cleanup::spelling_words({{"  ", "  ", true}, {" x ", "", true}}, ""),
            std::vector<std::string>{"x"});
}

TEST(CompleteWithDeadline, ReplyErrorAndDeadline) {
  core::FakeClock clock;
  LlmRequest request;
  request.text = "hi";

  auto quick = std::make_shared<ScriptedBackend>(
      [](const LlmRequest&, const CompletionControl&, const OnDelta&) -> core::Result<std::string> {
        return std::string("  as is  ");
      });
  // The reply is passed on as it came, blanks included; judging and trimming belong to the pass
  // and not to this call.
  EXPECT_EQ(cleanup::complete_with_deadline(quick, request, core::CancelFlag(), {}, clock).value(),
            "  as is  ");

  auto failing = std::make_shared<ScriptedBackend>(
      [](const LlmRequest&, const CompletionControl&, const OnDelta&) -> core::Result<std::string> {
        return core::Error("ollama request failed: refused");
      });
  EXPECT_EQ(
      cleanup::complete_with_deadline(failing, request, core::CancelFlag(), {}, clock).error().to_string(),
      "ollama request failed: refused");

  // A backend that streams until it is abandoned: the deadline error comes back, the backend sees the
  // abandon flag and no piece reaches the callback afterwards.
  std::promise<void> abandoned;
  auto slow = std::make_shared<ScriptedBackend>([&](const LlmRequest&, const CompletionControl& control,
                                                    const OnDelta& cb) -> core::Result<std::string> {
    // The sleep below runs on the real clock, so advancing the fake one does not wake it. Raising
    // the abandon flag ends it before the five minutes are over.
    cb("piece");
    (void)core::Clock::real().sleep_for(std::chrono::minutes(5), &control.abandon);
    // By now the call has been given up, so this piece has to be dropped. The promise is set only
    // after it, to tell the test that the attempt was made.
    cb("late");
    abandoned.set_value();
    return std::string("never used");
  });
  std::vector<std::string> pieces;
  std::mutex pieces_mutex;
  std::promise<void> first_piece;
  // Moves the fake time past the deadline, but only after the first piece has arrived and the call
  // is waiting on the clock. An earlier advance could be missed or could cut off that piece.
  std::thread advancer([&] {
    first_piece.get_future().wait();
    clock.wait_for_sleepers(1);
    // At 89 s the call still has to wait; the next second reaches the limit of 90 s.
    clock.advance(std::chrono::seconds(89));
    clock.advance(std::chrono::seconds(1));
  });
  auto r = cleanup::complete_with_deadline(
      slow, request, core::CancelFlag(),
      [&](std::string_view p) {
        std::lock_guard lock(pieces_mutex);
        pieces.push_back(std::string(p));
        // Only for the first piece, since setting a promise twice throws.
        if (pieces.size() == 1) first_piece.set_value();
      },
      clock);
  advancer.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "the AI pass took longer than 90s \xE2\x80\x94 skipped it this time");
  // The backend outlives the call it was made for. Without this wait the check of pieces could
  // pass before "late" was even tried, and the function could use locals of the test after their
  // end.
  ASSERT_EQ(abandoned.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::lock_guard lock(pieces_mutex);
  EXPECT_EQ(pieces, std::vector<std::string>{"piece"});
}

class RecordingSink final : public core::EventSink {
 public:
  core::Status emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    events.emplace_back(std::string(event), payload.dump());
    return core::Error("window gone");  // a failed send is dropped silently
  }
  std::vector<std::pair<std::string, std::string>> events;
};

TEST(EditModeChunk, SendsEachPieceAlone) {
  auto sink = std::make_shared<RecordingSink>();
  const OnDelta cb = edit_mode_chunk_callback(sink);
  cb("Hel");
  cb("lo \"x\"");
  // Each event holds just its own piece and not the text so far. The failed first send does not
  // stop the second, and the quotes are escaped as JSON needs.
  EXPECT_THAT(
      sink->events,
      ElementsAre(std::pair<std::string, std::string>{"edit-mode://chunk", R"({"text":"Hel"})"},
                  std::pair<std::string, std::string>{"edit-mode://chunk", R"({"text":"lo \"x\""})"}));
}

}  // namespace
}  // namespace murmelo::llm
