/*
 * Feeds synthetic audio and scripted engines to the ladder and checks the text, the exact decodes
 * asked for and the log lines. A short recording is decoded whole, then without hotwords, then in
 * pieces cut at quiet spots, then by a fallback engine; a long one is first cut into windows. The
 * fixture owns the fallback source, cancel flag, clock and log capture that each run shares. Since
 * the fake engines answer by sample count, the expected numbers are the cut positions themselves.
 * Two tests put the ladder on its own thread and move the fake clock from outside.
 */
#include "asr/ladder.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log_capture.h"

namespace murmelo::asr {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::LogCapture;

// At this rate 1 s is 16000 samples and a 20 ms frame is 320, so a cut in the middle of a frame
// lands 160 samples after its start.
constexpr uint32_t kRate = 16000;

// Keeps the length of the audio rather than the audio, which is enough to tell which piece was
// decoded. Absent hotwords and an empty string compare as different.
struct Call {
  size_t samples;
  std::optional<std::string> hotwords;
  bool operator==(const Call&) const = default;
};

// Answers every decode at once with what its script says, and records what it was asked.
class ScriptedEngine final : public AsrBackend {
 public:
  using Script = std::function<core::Result<std::string>(const TranscribeRequest&)>;
  // The script sees the whole request, so its answer can depend on the length or on whether
  // hotwords came along.
  ScriptedEngine(std::string_view name, Script script) : name_(name), script_(std::move(script)) {}

  AsrFuture<core::Result<std::string>> transcribe(TranscribeRequest request) override {
    // Recorded before the script runs, so a decode whose script cancels or fails is still counted.
    calls.push_back({request.samples.size(), request.hotwords});
    return AsrFuture<core::Result<std::string>>::ready(script_(request));
  }
  bool is_ready() override { return true; }
  std::string_view name() const override { return name_; }
  AsrFuture<core::Status> warm_up() override { return AsrFuture<core::Status>::ready(core::Status()); }

  // Matches on length alone, ignoring hotwords and order, for tests where the pieces in between do
  // not matter.
  size_t calls_of(size_t samples) const {
    return static_cast<size_t>(
        std::count_if(calls.begin(), calls.end(), [&](const Call& c) { return c.samples == samples; }));
  }

  std::vector<Call> calls;

 private:
  // Only a view: the text must outlive the engine, which holds for the string literals used here.
  std::string_view name_;
  Script script_;
};

// Blank here means a successful decode with empty text; an engine that reports an error is a
// separate case with its own test.
std::shared_ptr<ScriptedEngine> blank_engine(std::string_view name) {
  return std::make_shared<ScriptedEngine>(name, [](const TranscribeRequest&) { return std::string(); });
}

// A decode that does not finish until the test lets it.
class StuckEngine final : public AsrBackend {
 public:
  // Lets blocked workers go before any member is destroyed; without it a decode the ladder gave up
  // on would wait for ever.
  ~StuckEngine() override { release(); }
  AsrFuture<core::Result<std::string>> transcribe(TranscribeRequest) override {
    // A plain int, written on the ladder's thread; tests read it only after joining that thread.
    ++calls;
    return AsrFuture<core::Result<std::string>>::pending(
        pool_.spawn([this] {
          // The flag is the wait's condition, so a worker that starts after the release returns at
          // once instead of missing the notification.
          std::unique_lock lock(mutex_);
          released_cv_.wait(lock, [&] { return released_; });
          return core::Result<std::string>(std::string("too late"));
        }),
        [](core::JoinResult<core::Result<std::string>> joined) { return std::move(joined).value(); });
  }
  bool is_ready() override { return true; }
  std::string_view name() const override { return "stuck"; }
  AsrFuture<core::Status> warm_up() override { return AsrFuture<core::Status>::ready(core::Status()); }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    // Notified after the lock is dropped, so a woken worker does not run straight into a held
    // mutex.
    released_cv_.notify_all();
  }

  int calls = 0;

 private:
  std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
  // Declared last and so destroyed first, while the mutex, condition variable and flag its tasks
  // use still exist.
  core::BlockingPool pool_{4};
};

// Counts how often the ladder asks for a fallback, including when there is none to give. Built
// without an engine it stands for a machine with no fallback on disk.
class FakeFallbackSource final : public AsrFallbackSource {
 public:
  explicit FakeFallbackSource(std::optional<AsrBackendHandle> engine = std::nullopt)
      : engine_(std::move(engine)) {}
  std::optional<AsrBackendHandle> prepare_asr_fallback() override {
    ++asked;
    return engine_;
  }
  int asked = 0;

 private:
  std::optional<AsrBackendHandle> engine_;
};

// All frames tie for quietest, so a cut falls in the first frame of the range searched. That makes
// the piece lengths easy to work out by hand.
std::vector<float> silence(double secs) {
  return std::vector<float>(static_cast<size_t>(secs * kRate), 0.0f);
}

// Constant level everywhere except one silent 20 ms frame starting at each of `quiet_at`.
std::vector<float> loud_with_quiet_frames(size_t n, std::initializer_list<size_t> quiet_at) {
  std::vector<float> samples(n, 0.5f);
  // Each position needs 320 samples after it, or the fill runs past the end. A frame at 48000
  // silences 48000 to 48319, and the ladder then cuts at its middle, 48160.
  for (size_t at : quiet_at) std::fill_n(samples.begin() + static_cast<ptrdiff_t>(at), 320, 0.0f);
  return samples;
}

// A new fixture is built for each test, so logs, ask count, cancel flag and clock start fresh and
// a cancel in one test cannot leak into the next.
class Ladder : public ::testing::Test {
 protected:
  // Returns only when the whole ladder is done. A test whose engine blocks must therefore call it
  // from another thread and keep its own free to move the clock.
  LadderOutcome run(const std::shared_ptr<AsrBackend>& primary, std::vector<float> samples,
                    std::optional<std::string> hotwords = std::nullopt) {
    return ladder::transcribe(primary, fallback_, std::move(samples), kRate, std::move(hotwords), cancel_,
                              clock_);
  }

  LogCapture logs_;
  FakeFallbackSource fallback_;
  core::CancelFlag cancel_;
  core::FakeClock clock_;
};

TEST_F(Ladder, FirstDecodeWithTextIsReturnedTrimmed) {
  auto primary = std::make_shared<ScriptedEngine>(
      "prim", [](const TranscribeRequest&) { return std::string("  hi \n"); });
  const LadderOutcome out = run(primary, silence(1.0), "alpha");
  // The samples are pure silence, yet the decode still happens: the ladder judges by the text that
  // comes back, not by the loudness of the input.
  EXPECT_EQ(out.text, "hi");
  EXPECT_FALSE(out.missed_words);
  EXPECT_THAT(primary->calls, ElementsAre(Call{16000, "alpha"}));
  EXPECT_THAT(logs_.lines(), IsEmpty());
}

TEST_F(Ladder, BlankResultIsRetriedWithoutHotwords) {
  // The script tests whether hotwords are present, not what they say, so the only way to get text
  // is a request without them.
  auto primary = std::make_shared<ScriptedEngine>(
      "prim", [](const TranscribeRequest& r) { return std::string(r.hotwords ? "" : "plain"); });
  EXPECT_EQ(run(primary, silence(1.0), "alpha\nbeta").text, "plain");
  EXPECT_THAT(primary->calls, ElementsAre(Call{16000, "alpha\nbeta"}, Call{16000, std::nullopt}));
  EXPECT_THAT(logs_.lines(), ElementsAre(" INFO asr recovery: prim recovered without hotword biasing"));
}

TEST_F(Ladder, HotwordsOfOnlyBlanksAreSentButNotRetriedWithout) {
  auto primary = blank_engine("prim");
  EXPECT_EQ(run(primary, silence(1.0), "  ").text, "");
  EXPECT_THAT(primary->calls, ElementsAre(Call{16000, "  "}));
  // The silence-split warning opens the recovery whatever the length. At 1.0 s nothing is split,
  // and the single recorded decode shows it.
  EXPECT_THAT(
      logs_.lines(),
      ElementsAre(" WARN asr recovery: prim blanked on the full 1.0s utterance — recovering by recursive "
                  "silence-split",
                  " WARN asr recovery: no different-architecture fallback on disk"));
}

TEST_F(Ladder, ShortBlankUtteranceGoesStraightToTheFallback) {
  auto primary = blank_engine("prim");
  auto fallback =
      std::make_shared<ScriptedEngine>("fb", [](const TranscribeRequest&) { return std::string("saved"); });
  // Replacing the source also sets its ask count back to zero. The test keeps its own pointer to
  // the same engine, so it can read the calls afterwards.
  fallback_ = FakeFallbackSource(fallback);
  EXPECT_EQ(run(primary, silence(7.5), "alpha").text, "saved");
  // No split under 8 s: the whole utterance, then without hotwords, then the fallback.
  EXPECT_EQ(primary->calls.size(), 2u);
  // 7.5 s × 16000 is 120000 samples. The fallback gets no hotwords although the caller passed
  // some.
  EXPECT_THAT(fallback->calls, ElementsAre(Call{120000, std::nullopt}));
  EXPECT_THAT(
      logs_.lines(),
      ElementsAre(" WARN asr recovery: prim blanked on the full 7.5s utterance — recovering by recursive "
                  "silence-split",
                  " WARN asr recovery: routing to different-architecture fallback fb",
                  " INFO asr recovery: fallback fb salvaged the transcript"));
}

TEST_F(Ladder, LongerBlankUtteranceIsSplitAtItsQuietestFrame) {
  // 10 s, quiet at 3.0 s: halves of 3.01 s and 6.99 s; only the longer one splits again (at depth 1, at the
  // first frame of its central half, all frames there being equally loud).
  auto primary = std::make_shared<ScriptedEngine>("prim", [](const TranscribeRequest& r) {
    // The first cut is 48000 + 160 = 48160, leaving 111840. The central half of that starts a
    // quarter in, at 27960, so the next cut is at 28120 and leaves 83720.
    if (r.samples.size() == 48160) return std::string("left");
    if (r.samples.size() == 83720) return std::string("right");
    return std::string();
  });
  const LadderOutcome out = run(primary, loud_with_quiet_frames(160000, {48000}));
  EXPECT_EQ(out.text, "left right");
  // Pieces are decoded depth first, left before right, which keeps the joined text in spoken
  // order. The 28120 piece stays blank and adds no space.
  EXPECT_THAT(primary->calls,
              ElementsAre(Call{160000, std::nullopt}, Call{48160, std::nullopt}, Call{111840, std::nullopt},
                          Call{28120, std::nullopt}, Call{83720, std::nullopt}));
  // The count covers the joined text, space included: 4 + 1 + 5 = 10.
  EXPECT_THAT(
      logs_.lines(),
      ElementsAre(" WARN asr recovery: prim blanked on the full 10.0s utterance — recovering by recursive "
                  "silence-split",
                  " INFO asr recovery: recovered 10 chars from 10.0s by silence-split"));
  // Once splitting has produced text, the fallback is not even looked up.
  EXPECT_EQ(fallback_.asked, 0);
}

TEST_F(Ladder, FallbackSplitsTooWhenItsWholeDecodeIsBlank) {
  auto primary = blank_engine("prim");
  // The primary goes through the same cuts first and stays blank. The fallback then repeats them,
  // and only its left half of 48160 samples yields text.
  auto fallback = std::make_shared<ScriptedEngine>(
      "fb", [](const TranscribeRequest& r) { return std::string(r.samples.size() == 48160 ? "ok" : ""); });
  fallback_ = FakeFallbackSource(fallback);
  EXPECT_EQ(run(primary, loud_with_quiet_frames(160000, {48000})).text, "ok");
  EXPECT_EQ(logs_.lines().back(), " INFO asr recovery: fallback fb recovered 2 chars by silence-split");
}

TEST_F(Ladder, SplittingStopsBelowSixSecondsAndBeyondDepthFive) {
  auto engine = blank_engine("prim");
  const std::vector<float> eight = silence(8.0);
  // Depth 6 is decoded but never split; depth 5 splits into 2.01 s and 5.99 s, which stay whole.
  EXPECT_EQ(ladder::split_step(*engine, eight, kRate, 6, cancel_, clock_), "");
  // split_step decodes the piece it is given before it thinks of cutting, so even at the depth
  // limit there is one decode.
  EXPECT_THAT(engine->calls, ElementsAre(Call{128000, std::nullopt}));
  engine->calls.clear();
  EXPECT_EQ(ladder::split_step(*engine, eight, kRate, 5, cancel_, clock_), "");
  // A quarter of 128000 is 32000, plus half a frame gives 32160. The other 95840 samples fall just
  // short of six seconds (96000).
  EXPECT_THAT(engine->calls,
              ElementsAre(Call{128000, std::nullopt}, Call{32160, std::nullopt}, Call{95840, std::nullopt}));

  // A single sample cannot be split; three split at ⌊n / 2⌋.
  engine->calls.clear();
  // Unlike split_step, silence_split starts by cutting and does not decode its input itself, so
  // input that cannot be cut costs no decode.
  EXPECT_EQ(ladder::silence_split(*engine, std::vector<float>(1), kRate, cancel_, clock_), "");
  EXPECT_THAT(engine->calls, IsEmpty());
  // Three samples are fewer than one frame, so there is no quiet frame to look for and the cut is
  // plain integer division.
  EXPECT_EQ(ladder::split_point(std::vector<float>(3), kRate), 1u);
}

// Blank pieces are normal during recovery; joining them with a fixed space would leave stray
// spaces in the transcript.
TEST_F(Ladder, JoinTextsAddsOneSpaceOnlyBetweenTwoTexts) {
  EXPECT_EQ(ladder::join_texts("a", "b"), "a b");
  EXPECT_EQ(ladder::join_texts("a", ""), "a");
  EXPECT_EQ(ladder::join_texts("", "b"), "b");
  EXPECT_EQ(ladder::join_texts("", ""), "");
}

TEST_F(Ladder, FourteenSecondsIsShortOneSampleMoreIsWindowed) {
  auto engine =
      std::make_shared<ScriptedEngine>("prim", [](const TranscribeRequest&) { return std::string("w"); });
  // 14 × 16000 = 224000 is still decoded whole, so the limit itself belongs to the short side.
  EXPECT_EQ(run(engine, std::vector<float>(224000)).text, "w");
  EXPECT_THAT(engine->calls, ElementsAre(Call{224000, std::nullopt}));

  engine->calls.clear();
  EXPECT_EQ(run(engine, std::vector<float>(224001)).text, "w w");
  // The search for a cut starts 7 s in, at 112000, so the first window ends at 112160. The
  // remaining 111841 samples are short enough to be the last window.
  EXPECT_THAT(engine->calls, ElementsAre(Call{112160, std::nullopt}, Call{111841, std::nullopt}));
  EXPECT_THAT(logs_.lines(),
              ElementsAre(" INFO asr: decoding 14.0s recording as 2 silence-bounded windows on prim"));
}

TEST_F(Ladder, ThirtySecondsOfSilenceGiveFourWindowsCutAtTheEarliestQuietFrame) {
  // Each search starts 7 s after the previous cut: 112160 + 112000 + 160 = 224320, then 336480.
  // What is left, 143520 samples or 8.97 s, is under 14 s and stays whole. Ranges are half open
  // and touch, so no sample is lost or decoded twice.
  EXPECT_THAT(
      ladder::window_ranges(silence(30.0), kRate),
      ElementsAre(std::pair<size_t, size_t>{0, 112160}, std::pair<size_t, size_t>{112160, 224320},
                  std::pair<size_t, size_t>{224320, 336480}, std::pair<size_t, size_t>{336480, 480000}));
  // Failing without hotwords proves that every window gets its own copy; if one went without, its
  // text would be missing.
  auto engine = std::make_shared<ScriptedEngine>("prim", [](const TranscribeRequest& r) {
    return r.hotwords ? core::Result<std::string>(std::string("w")) : core::Error("no hotwords");
  });
  const LadderOutcome out = run(engine, silence(30.0), "alpha");
  EXPECT_EQ(out.text, "w w w w");
  EXPECT_FALSE(out.missed_words);
  EXPECT_THAT(logs_.lines(),
              ElementsAre(" INFO asr: decoding 30.0s recording as 4 silence-bounded windows on prim"));
}

TEST_F(Ladder, BlankMiddleWindowIsMissedBetweenTheOthers) {
  // Quiet frames at 9.0 s and 16.61 s cut windows of 9.01 s, 7.61 s and 13.38 s.
  auto engine = std::make_shared<ScriptedEngine>("prim", [](const TranscribeRequest& r) {
    // The cuts are 144160 and 265920, so the windows hold 144160, 121760 and 214080 samples. The
    // script leaves the middle one blank.
    if (r.samples.size() == 144160) return std::string("first");
    if (r.samples.size() == 214080) return std::string("third");
    return std::string();
  });
  const LadderOutcome out = run(engine, loud_with_quiet_frames(480000, {144000, 265760}));
  EXPECT_EQ(out.text, "first third");
  // Set because some windows gave text and one did not, so the caller can tell the transcript has
  // a gap.
  EXPECT_TRUE(out.missed_words);
  // A window of 7.61 s is too short to split and there are no hotwords to drop, which leaves one
  // decode before the fallback is asked.
  EXPECT_EQ(engine->calls_of(121760), 1u);
  EXPECT_EQ(fallback_.asked, 1);
  EXPECT_THAT(logs_.lines(),
              ElementsAre(" INFO asr: decoding 30.0s recording as 3 silence-bounded windows on prim",
                          " WARN asr: window 2/3 (7.6s) produced no text after the full ladder"));
}

TEST_F(Ladder, WindowsSavedOneByOneByTheFallbackNeedNoSecondPass) {
  auto primary = blank_engine("prim");
  auto fallback =
      std::make_shared<ScriptedEngine>("fb", [](const TranscribeRequest&) { return std::string("fb"); });
  fallback_ = FakeFallbackSource(fallback);
  const LadderOutcome out = run(primary, silence(30.0));
  EXPECT_EQ(out.text, "fb fb fb fb");
  EXPECT_FALSE(out.missed_words);
  // Asked once for each blank window. Since the fallback gave text, the recording is not blank as
  // a whole and no second pass starts.
  EXPECT_EQ(fallback_.asked, 4);
  EXPECT_THAT(logs_.lines(),
              ElementsAre(" INFO asr: decoding 30.0s recording as 4 silence-bounded windows on prim",
                          " INFO asr: window 1/4 salvaged by fallback fb",
                          " INFO asr: window 2/4 salvaged by fallback fb",
                          " INFO asr: window 3/4 salvaged by fallback fb",
                          " INFO asr: window 4/4 salvaged by fallback fb"));
}

TEST_F(Ladder, AllBlankRecordingIsRetriedWholeOnTheFallbackWithoutAskingItForItself) {
  auto primary = blank_engine("prim");
  auto fallback = blank_engine("fb");
  fallback_ = FakeFallbackSource(fallback);
  const LadderOutcome out = run(primary, silence(20.0), "alpha");
  EXPECT_EQ(out.text, "");
  // Stays false although both windows failed: the flag marks gaps in a text, and here there is no
  // text.
  EXPECT_FALSE(out.missed_words);
  // Each window once as the per-window fallback of the first pass, once in the second pass; the second pass
  // does not turn to the fallback for windows the fallback itself left blank.
  EXPECT_EQ(fallback->calls_of(112160), 2u);
  // The second window has 320000 - 112160 = 207840 samples, long enough to be split. Counting by
  // full window length leaves the smaller pieces out.
  EXPECT_EQ(fallback->calls_of(207840), 2u);
  for (const Call& c : fallback->calls) EXPECT_EQ(c.hotwords, std::nullopt);
  EXPECT_THAT(
      logs_.lines(),
      ElementsAre(" INFO asr: decoding 20.0s recording as 2 silence-bounded windows on prim",
                  " WARN asr: window 1/2 (7.0s) produced no text after the full ladder",
                  " WARN asr: window 2/2 (13.0s) produced no text after the full ladder",
                  " WARN asr: prim produced nothing across all windows of a 20.0s recording — retrying "
                  "with fallback fb",
                  " INFO asr: decoding 20.0s recording as 2 silence-bounded windows on fb",
                  " WARN asr: window 1/2 (7.0s) produced no text after the full ladder",
                  " WARN asr: window 2/2 (13.0s) produced no text after the full ladder"));
}

// The windows are worked out and logged first, then the flag is checked before each one. The
// all-blank result does not start a second pass on the fallback either.
TEST_F(Ladder, CancelBeforeALongRecordingDecodesNothing) {
  cancel_.cancel();
  auto primary = blank_engine("prim");
  fallback_ = FakeFallbackSource(blank_engine("fb"));
  const LadderOutcome out = run(primary, silence(30.0));
  EXPECT_EQ(out.text, "");
  EXPECT_THAT(primary->calls, IsEmpty());
  EXPECT_EQ(fallback_.asked, 0);
  EXPECT_THAT(logs_.lines(),
              ElementsAre(" INFO asr: decoding 30.0s recording as 4 silence-bounded windows on prim",
                          " INFO asr: segmented decode cancelled at window 1"));
}

TEST_F(Ladder, CancelDuringALongRecordingKeepsTheWindowsAlreadyDone) {
  // The cancel comes while window 2 decodes: its remaining steps end blank, window 3 is never started.
  int decodes = 0;
  auto primary = std::make_shared<ScriptedEngine>("prim", [&](const TranscribeRequest&) {
    // Cancelling from inside the script puts the cancel at an exact point, with window 1 finished
    // and window 2 under way, without any timing.
    if (++decodes == 2) cancel_.cancel();
    return std::string(decodes == 1 ? "one" : "");
  });
  fallback_ = FakeFallbackSource(blank_engine("fb"));
  const LadderOutcome out = run(primary, silence(30.0));
  EXPECT_EQ(out.text, "one");
  EXPECT_TRUE(out.missed_words);
  // Window 2 is 7.01 s with no hotwords, so only the fallback step remains. That step is abandoned
  // before its engine is called, hence the single abandoned line in the log.
  EXPECT_EQ(primary->calls.size(), 2u);
  EXPECT_THAT(logs_.lines(),
              ElementsAre(" INFO asr: decoding 30.0s recording as 4 silence-bounded windows on prim",
                          " INFO asr: decode abandoned — cancel requested",
                          " WARN asr: window 2/4 (7.0s) produced no text after the full ladder",
                          " INFO asr: segmented decode cancelled at window 3"));
}

TEST_F(Ladder, CancelBeforeAShortRecordingRunsEveryStepBlank) {
  cancel_.cancel();
  auto primary = blank_engine("prim");
  auto fallback = blank_engine("fb");
  fallback_ = FakeFallbackSource(fallback);
  EXPECT_EQ(run(primary, silence(1.0), "alpha").text, "");
  EXPECT_THAT(primary->calls, IsEmpty());
  EXPECT_THAT(fallback->calls, IsEmpty());
  // Each step checks the flag before calling its engine. The three abandoned lines are the decode
  // with hotwords, the one without, and the fallback's; 1.0 s is too short for a split step in
  // between.
  EXPECT_THAT(
      logs_.lines(),
      ElementsAre(" INFO asr: decode abandoned — cancel requested",
                  " INFO asr: decode abandoned — cancel requested",
                  " WARN asr recovery: prim blanked on the full 1.0s utterance — recovering by recursive "
                  "silence-split",
                  " WARN asr recovery: routing to different-architecture fallback fb",
                  " INFO asr: decode abandoned — cancel requested"));
}

TEST_F(Ladder, EngineErrorCountsAsBlank) {
  auto primary =
      std::make_shared<ScriptedEngine>("prim", [](const TranscribeRequest&) -> core::Result<std::string> {
        return core::Error("inner").context("outer");
      });
  EXPECT_EQ(run(primary, silence(1.0)).text, "");
  // Context goes in front of the original message. Only the first line is checked, as the ladder
  // then carries on as for any blank decode.
  EXPECT_EQ(logs_.lines().front(), " WARN asr recovery: decode errored: outer: inner");
}

TEST_F(Ladder, DecodePastItsDeadlineIsAbandonedAndTheLadderGoesOn) {
  auto primary = std::make_shared<StuckEngine>();
  fallback_ = FakeFallbackSource(
      std::make_shared<ScriptedEngine>("fb", [](const TranscribeRequest&) { return std::string("saved"); }));
  LadderOutcome out;
  std::thread ladder([&] { out = run(primary, silence(1.0)); });
  // Wait until the ladder sleeps on the fake clock before moving it, so that the deadline is
  // counted from before the advance.
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  // One second short of the 120 s deadline: the ladder must go back to sleep without logging
  // anything.
  clock_.advance(std::chrono::seconds(119));
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  EXPECT_THAT(logs_.lines(), IsEmpty());
  clock_.advance(std::chrono::seconds(1));
  // Joining comes before reading the outcome and the call count, both of which the other thread
  // writes.
  ladder.join();
  EXPECT_EQ(out.text, "saved");
  // No hotwords and only 1.0 s of audio, so the timed-out decode is not repeated on the primary
  // and the fallback comes next.
  EXPECT_EQ(primary->calls, 1);
  EXPECT_EQ(logs_.lines().front(),
            " WARN asr: decode of 1.0s window timed out after 120s — treating as blank");
}

TEST_F(Ladder, CancelEndsADecodeUnderWayAtTheNextCheck) {
  auto primary = std::make_shared<StuckEngine>();
  LadderOutcome out;
  std::thread ladder([&] { out = run(primary, silence(1.0)); });
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  // The flag must be set before the clock moves. Otherwise the ladder could wake, find no cancel
  // and sleep again with nobody left to advance the clock, and the join would hang.
  cancel_.cancel();
  clock_.advance(std::chrono::milliseconds(50));
  ladder.join();
  EXPECT_EQ(out.text, "");
  EXPECT_THAT(
      logs_.lines(),
      ElementsAre(" INFO asr: decode abandoned — cancel requested",
                  " WARN asr recovery: stuck blanked on the full 1.0s utterance — recovering by recursive "
                  "silence-split",
                  " WARN asr recovery: no different-architecture fallback on disk"));
}

}  // namespace
}  // namespace murmelo::asr
