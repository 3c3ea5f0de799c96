// Beginning, finishing and cancelling captures: flags, generations, the capture context, the pending row,
// the stream watcher and the races between a start and a stop.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/time.h"
#include "pipeline_fixture.h"

namespace murmelo::pipeline {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::PipelineScenario;

// Tests fetch a finished capture's job in two ways: take_job() hands it over for inspection
// without running it, and run_jobs() runs what is queued and returns how many jobs ran.
class Capture : public PipelineScenario {};

TEST_F(Capture, ASecondBeginWhileRecordingChangesNothing) {
  settings.cue_sounds = true;
  build();
  ASSERT_TRUE(pipeline->begin_capture(CaptureMode::Dictation, true).ok());
  const uint64_t generation = pipeline->current_generation();
  // The second start is ignored yet returns success. No text is selected, so an edit start that
  // got any further would have failed.
  ASSERT_TRUE(pipeline->begin_capture(CaptureMode::EditInstruction, false).ok());
  EXPECT_EQ(pipeline->current_generation(), generation);
  EXPECT_EQ(pipeline->inflight_mode(), CaptureMode::Dictation);
  EXPECT_EQ(statuses(), std::vector<std::string>{"listening"});
  EXPECT_EQ(host->streams().size(), 1u);
  EXPECT_TRUE(logs.contains("INFO pipeline started — mode Dictation, listening"));
}

// An edit start without a selection fails before the device is opened, but it has already taken a
// new generation. That makes the queued dictation's statuses stale without cancelling its work.
TEST_F(Capture, EditModeWithNothingSelectedNeverOpensTheMicrophone) {
  build();
  ASSERT_TRUE(record(1.0, 0.5).ok());  // a job of an earlier capture, still queued
  const uint64_t before = pipeline->current_generation();
  const int clears = toggle_clears;
  core::Status begun = pipeline->begin_capture(CaptureMode::EditInstruction, false);
  ASSERT_FALSE(begun.ok());
  EXPECT_EQ(begun.error().to_string(), "no selection captured");
  EXPECT_EQ(statuses().back(), "error: Highlight some text first, then hold the Edit hotkey.");
  // The generation moves on although the start failed.
  EXPECT_EQ(pipeline->current_generation(), before + 1);
  EXPECT_FALSE(pipeline->is_recording());
  EXPECT_EQ(pipeline->inflight_mode(), CaptureMode::Dictation);
  // The one stream belongs to the earlier recording.
  EXPECT_EQ(host->streams().size(), 1u);
  // The hotkey toggle has to be cleared after a failed start, or the next press would be taken as
  // a stop.
  EXPECT_GT(toggle_clears, clears);
  // The earlier job's statuses are dropped now; its text still arrives.
  const size_t count = statuses().size();
  ASSERT_EQ(run_jobs(), 1);
  EXPECT_EQ(statuses().size(), count);
  EXPECT_EQ(injector->injected.size(), 1u);
}

TEST_F(Capture, AMicrophoneThatWillNotOpenIsReportedWithTheRecordersError) {
  // Without a default input the recorder fails to open. Its error is returned unchanged, while the
  // status puts "microphone unavailable" in front, and "listening" is not announced.
  host->set_default_input(std::nullopt);
  build();
  core::Status begun = pipeline->begin_capture(CaptureMode::Dictation, true);
  ASSERT_FALSE(begun.ok());
  EXPECT_EQ(begun.error().to_string(), "no input device available");
  EXPECT_EQ(statuses(), std::vector<std::string>{"error: microphone unavailable: no input device available"});
  EXPECT_FALSE(pipeline->is_recording());
  EXPECT_TRUE(logs.contains("WARN audio start failed: no input device available"));
}

TEST_F(Capture, DictationContextComesFromTheClipboardUnlessWeWroteIt) {
  build();
  struct Case {
    std::optional<std::string> clipboard;
    std::optional<std::string> own_write;
    std::optional<std::string> context;
  };
  // Clipboard text equal to the pipeline's own last write is its earlier output and not context. A
  // different last write does not matter, because the user has copied something since.
  const Case cases[] = {{"Dear Sam", std::nullopt, "Dear Sam"},
                        {"Dear Sam", "Dear Sam", std::nullopt},
                        {"Dear Sam", "something else", "Dear Sam"},
                        {std::nullopt, std::nullopt, std::nullopt}};
  for (const Case& c : cases) {
    grabber->clipboard = c.clipboard;
    injector->last_write = c.own_write;
    ASSERT_TRUE(record(0.2, 0.5).ok());
    std::optional<CaptureJob> job = take_job();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->selection, c.context);
    EXPECT_EQ(job->focused_app->exe_name, "editor.exe");
  }
}

TEST_F(Capture, APerAppSelectionIsDroppedWhenTheFocusMovedDuringTheCopy) {
  // The pattern "EDITOR" matches editor.exe regardless of case, so this mode applies and asks for
  // the selection. The selection then wins over the clipboard.
  settings.per_app_modes = {{"Code", {"EDITOR", ""}, "", settings::FormatHint::Default, true, true}};
  grabber->selection = "int main()";
  grabber->clipboard = "from the clipboard";
  build();
  ASSERT_TRUE(record(0.2, 0.5).ok());
  EXPECT_EQ(take_job()->selection, "int main()");

  // Two focus readings are queued: the editor before the copy and another app after it. The copied
  // text may belong to the wrong window, so it is dropped and the clipboard is used. The mode
  // chosen from the first reading stays.
  focus->queued = {focus->current, {"Other", "", "other.exe", 7}};
  ASSERT_TRUE(record(0.2, 0.5).ok());
  std::optional<CaptureJob> job = take_job();
  EXPECT_EQ(job->selection, "from the clipboard");
  EXPECT_EQ(job->per_app_mode->name, "Code");
  EXPECT_TRUE(logs.contains("WARN focus shifted during selection capture; discarding"));
}

// The Talk page is shown the same cases in the web view, where it names the pick of this rule.
TEST_F(Capture, PerAppModesMatchByCaseFoldedSubstringInListOrder) {
  const json cases =
      json::parse(testing::read_file(fs::path(MURMELO_FIXTURES_DIR) / "per_app_modes" / "match.json"));
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(cases.empty());
  for (const json& c : cases) {
    std::vector<settings::PerAppMode> modes;
    // Each mode is a short array: its name, its two match patterns and then a flag.
    for (const json& m : c["modes"]) {
      modes.push_back(settings::PerAppMode{m[0].get<std::string>(),
                                           {m[1].get<std::string>(), m[2].get<std::string>()},
                                           "",
                                           settings::FormatHint::Default,
                                           m[3].get<bool>(),
                                           false});
    }
    hotkeys::FocusedApp app;
    app.exe_name = c["app"]["exe"].get<std::string>();
    app.class_name = c["app"]["class"].get<std::string>();
    const std::optional<settings::PerAppMode> matched = match_per_app_mode(modes, app);
    // A null in the fixture means that no mode may match, which is compared as an empty optional.
    const std::optional<std::string> chosen =
        c["chosen"].is_null() ? std::nullopt : std::optional(c["chosen"].get<std::string>());
    EXPECT_EQ(matched ? std::optional(matched->name) : std::nullopt, chosen) << c["why"].get<std::string>();
  }
}

TEST_F(Capture, OnlyDictationsOfAtLeastFourTenthsGetAPendingRow) {
  // Edit captures need a selection to start, so one is set for the whole table.
  grabber->selection = "text";
  build({""});
  struct Case {
    double seconds;
    CaptureMode mode;
    bool row;
  };
  // The limit is inclusive: 0.39 s gets no row and 0.4 s does. Edit and sandbox captures get none
  // even at 5 s.
  const Case cases[] = {{0.39, CaptureMode::Dictation, false},
                        {0.4, CaptureMode::Dictation, true},
                        {5.0, CaptureMode::EditInstruction, false},
                        {5.0, CaptureMode::Sandbox, false}};
  for (const Case& c : cases) {
    const size_t events = history_events();
    ASSERT_TRUE(record(c.seconds, 0.5, c.mode).ok());
    std::optional<CaptureJob> job = take_job();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->pending_row.has_value(), c.row) << c.seconds;
    // A pending row brings exactly one history event, and a capture without a row brings none.
    EXPECT_EQ(history_events(), events + (c.row ? 1 : 0));
    EXPECT_EQ(job->mode, c.mode);
    EXPECT_NEAR(job->duration_s, c.seconds, 1e-6);
  }
  // Finishing again does nothing.
  const size_t count = statuses().size();
  EXPECT_TRUE(pipeline->finish_capture().ok());
  EXPECT_EQ(statuses().size(), count);
}

// A cancel also silences speech that is being read aloud, which is why a speak service and the
// speaking flag are set up here.
TEST_F(Capture, CancelWhileRecordingKeepsTheFileButMakesNoJob) {
  build();
  std::shared_ptr<tts::SpeakService> speech = install_speak_service(pipeline);
  hotkeys::tts_speaking_flag().store(true);
  ASSERT_TRUE(pipeline->begin_capture(CaptureMode::Dictation, true).ok());
  host->last_stream()->deliver_f32(std::vector<float>(8000, 0.5f));
  // Both generations are noted before the cancel: the speech one must move on by one, while the
  // pipeline's must stay the same.
  const uint64_t speak_generation = speech->generation();
  const uint64_t generation = pipeline->current_generation();
  pipeline->cancel();
  EXPECT_FALSE(pipeline->is_recording());
  EXPECT_EQ(statuses(), (std::vector<std::string>{"listening", "idle"}));
  EXPECT_FALSE(take_job());
  EXPECT_TRUE(rows().empty());
  // The audio recorded so far remains as one file, although no job or history row refers to it.
  EXPECT_EQ(std::distance(fs::directory_iterator(home.path() / "recordings"), fs::directory_iterator()), 1);
  EXPECT_EQ(speech->generation(), speak_generation + 1);
  EXPECT_EQ(pipeline->current_generation(), generation);
  EXPECT_FALSE(hotkeys::tts_speaking_flag().load());
  // Nothing running: idle again, and the next capture works.
  pipeline->cancel();
  EXPECT_EQ(statuses().back(), "idle");
  ASSERT_TRUE(record(1.0, 0.5).ok());
  ASSERT_EQ(run_jobs(), 1);
  EXPECT_EQ(injector->injected.size(), 1u);
}

// A cancel is noticed at different points: before recognition, after it, and after the clean-up
// pass. The first two remove the history row, while the last keeps it with the raw text.
TEST_F(Capture, CancelReachesQueuedAndRunningJobs) {
  build({"hello there"});
  // Queued: the pending row and its recording go, no recognition runs.
  ASSERT_TRUE(record(1.0, 0.5).ok());
  pipeline->cancel();
  // The cancel only marks the queued job. Its row is still there until the worker picks the job up
  // and removes both row and recording.
  ASSERT_EQ(rows().size(), 1u);
  // The path is copied now because the row it comes from is about to go.
  const std::string wav = *rows()[0].audio_path;
  ASSERT_EQ(run_jobs(), 1);
  EXPECT_EQ(engine->calls(), 0);
  EXPECT_TRUE(rows().empty());
  EXPECT_FALSE(fs::exists(wav));
  EXPECT_EQ(statuses().back(), "idle");

  // During recognition.
  engine->on_decode = [this] { pipeline->cancel(); };
  ASSERT_TRUE(record(1.0, 0.5).ok());
  ASSERT_EQ(run_jobs(), 1);
  EXPECT_TRUE(logs.contains("INFO pipeline cancelled after ASR; discarding result"));
  EXPECT_TRUE(rows().empty());
  // With the hook left in place, the next job would be cancelled during recognition and not reach
  // the clean-up pass.
  engine->on_decode = nullptr;

  // During the clean-up pass: the history keeps the text, nothing else happens.
  set([](settings::AppSettings& s) { s.use_ai_enhancement = true; });
  // This hook runs inside the clean-up request, which is made only because the setting was turned
  // on just above.
  llm->on_complete = [this] { pipeline->cancel(); };
  ASSERT_TRUE(record(1.0, 0.5).ok());
  ASSERT_EQ(run_jobs(), 1);
  EXPECT_TRUE(logs.contains("INFO pipeline cancelled before paste; discarding result"));
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].raw_text, "hello there");
  EXPECT_TRUE(results().empty());
  EXPECT_TRUE(injector->injected.empty());
  EXPECT_EQ(statuses().back(), "idle");
}

TEST_F(Capture, AStopDuringTheSelectionSnapshotAbortsTheStart) {
  grabber->selection = "some text";
  build();
  // The stop arrives before the microphone is open. It fails with "not recording", yet it still
  // takes the capture away from the start that is copying the selection.
  grabber->on_capture = [this] { EXPECT_FALSE(pipeline->finish_capture().ok()); };
  // The aborted start returns success, since being stopped is not an error of its own.
  ASSERT_TRUE(pipeline->begin_capture(CaptureMode::EditInstruction, false).ok());
  EXPECT_FALSE(pipeline->is_recording());
  EXPECT_EQ(statuses(), (std::vector<std::string>{"processing", "error: audio stop: not recording", "idle"}));
  EXPECT_TRUE(logs.contains("INFO begin_capture: a stop raced the selection snapshot — aborting"));
  // The start gives up before opening the device, so no stream was made.
  EXPECT_TRUE(host->streams().empty());
}

// Edit Mode, Esc, Dictate in quick succession: the Edit start is still copying the selection when it is
// cancelled and the dictation has begun. Its clean-up must leave the dictation recording, labelled and
// with its toggle.
TEST_F(Capture, AStartThatLostItsClaimLeavesTheNewerCaptureAlone) {
  grabber->selection = "some text";
  build({"newer words"});
  std::optional<core::Status> dictate;
  // Holds the toggle count at the moment the dictation has begun. Any higher count afterwards
  // comes from the older start.
  int clears_once_dictating = -1;
  grabber->on_capture = [&] {
    // Both calls run inside the edit start's selection copy, so on return that start finds its
    // claim gone.
    pipeline->cancel();  // Esc on the overlay
    dictate = pipeline->begin_capture(CaptureMode::Dictation, true);
    clears_once_dictating = toggle_clears;
  };
  ASSERT_TRUE(pipeline->begin_capture(CaptureMode::EditInstruction, false).ok());
  ASSERT_TRUE(dictate && dictate->ok());
  EXPECT_TRUE(logs.contains("INFO begin_capture: a stop raced the selection snapshot — aborting"));

  EXPECT_TRUE(pipeline->is_recording());
  EXPECT_EQ(pipeline->inflight_mode(), CaptureMode::Dictation);
  // The "idle" comes from the cancel and "listening" from the dictation. The outdated start adds
  // no status, as one would overwrite the dictation's.
  EXPECT_EQ(statuses(), (std::vector<std::string>{"idle", "listening"}));
  EXPECT_EQ(toggle_clears, clears_once_dictating) << "the stale start cleared the dictation's toggle";
  ASSERT_EQ(host->streams().size(), 1u);
  // The dictation's stream must still accept samples, which shows that the older start did not
  // close it.
  EXPECT_TRUE(host->last_stream()->deliver_f32(std::vector<float>(16000, 0.5f)));
  clock.advance(1s);
  ASSERT_TRUE(pipeline->finish_capture().ok());
  std::optional<CaptureJob> job = take_job();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->generation, pipeline->current_generation());
  EXPECT_EQ(job->mode, CaptureMode::Dictation);
  EXPECT_EQ(job->samples.size(), 16000u);
}

// A finish that took a capture whose device was still opening, and reaches the recorder only after the
// start has closed its stream and a newer capture has opened the microphone: it must stop nothing.
TEST_F(Capture, AFinishThatLostItsRaceStopsNoNewerRecording) {
  build({"newer words"});
  // The mutex and condition variable force the order: the finisher takes the capture and waits,
  // the first start closes its device, a second one opens, and then the finisher goes on.
  std::mutex mutex;
  std::condition_variable changed;
  bool finish_waiting = false;
  bool finish_may_go = false;
  core::Status late_finish;
  std::thread finisher;
  sink->on_emit([&](const testing::RecordingEventSink::Event& e) {
    // Statuses from the starts on the main thread must pass straight through. If they waited here,
    // nothing would be left to release the finisher.
    if (e.name != kStatusEvent || e.payload["status"] != "processing") return;  // only the finisher's
    std::unique_lock lock(mutex);
    finish_waiting = true;
    changed.notify_all();
    changed.wait(lock, [&] { return finish_may_go; });
  });
  host->set_on_next_build([&] {
    // The first start is opening the device: the finish takes its capture and stops short of the recorder.
    finisher = std::thread([&] { late_finish = pipeline->finish_capture(); });
    std::unique_lock lock(mutex);
    // The device stays half open until the finisher is parked in its "processing" status, which is
    // after it took the capture.
    changed.wait(lock, [&] { return finish_waiting; });
  });
  ASSERT_TRUE(pipeline->begin_capture(CaptureMode::Dictation, false).ok());
  EXPECT_TRUE(logs.contains("INFO begin_capture: a stop raced the device open — closing it"));
  // The new capture begins while the old finish is still waiting to reach the recorder.
  ASSERT_TRUE(pipeline->begin_capture(CaptureMode::Dictation, false).ok());
  ASSERT_TRUE(pipeline->is_recording());
  {
    std::lock_guard lock(mutex);
    finish_may_go = true;
  }
  changed.notify_all();
  // The join comes before the hook is removed and before late_finish is read, as the other thread
  // uses both.
  finisher.join();
  sink->on_emit(nullptr);
  EXPECT_FALSE(late_finish.ok());

  EXPECT_TRUE(pipeline->is_recording());
  // The late finish reports its failure to its caller alone. An error status would replace the
  // "listening" of the running capture.
  EXPECT_EQ(statuses(), (std::vector<std::string>{"processing", "idle", "listening"}));
  EXPECT_FALSE(take_job()) << "the late finish made a job of the newer capture's audio";
  // The first stream was closed by its own start, and the second is the one that must keep
  // recording.
  ASSERT_EQ(host->streams().size(), 2u);
  EXPECT_TRUE(host->last_stream()->deliver_f32(std::vector<float>(16000, 0.5f)));
  clock.advance(1s);
  ASSERT_TRUE(pipeline->finish_capture().ok());
  ASSERT_EQ(run_jobs(), 1);
  EXPECT_EQ(injector->injected, std::vector<std::string>{"newer words"});
}

// A start that lands while a dictation is being finished (another lane, the tray, a window command) must
// not lend the dictation its mode, generation or context: the words are still typed and kept.
TEST_F(Capture, AStartDuringTheFinishLeavesTheDictationWhole) {
  // With text selected, the edit start gets past the selection step and fails only at the
  // microphone.
  grabber->selection = "a selection";
  build({"kept words"});
  ASSERT_TRUE(pipeline->begin_capture(CaptureMode::Dictation, true).ok());
  const uint64_t dictation = pipeline->current_generation();
  host->last_stream()->deliver_f32(std::vector<float>(16000, 0.5f));
  clock.advance(1s);
  std::optional<core::Status> second;
  sink->on_emit([&](const testing::RecordingEventSink::Event& e) {
    // The "processing" status is sent after the finish has taken the capture and before it builds
    // the job, which is the moment the second start has to hit. The check on second limits this to
    // one attempt.
    if (e.name == kStatusEvent && e.payload["status"] == "processing" && !second) {
      second = pipeline->begin_capture(CaptureMode::EditInstruction, false);
    }
  });
  ASSERT_TRUE(pipeline->finish_capture().ok());
  sink->on_emit(nullptr);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->ok());  // the dictation still held the microphone
  EXPECT_FALSE(pipeline->is_recording());
  // The failed edit start must not leave its mode behind.
  EXPECT_EQ(pipeline->inflight_mode(), CaptureMode::Dictation);

  std::optional<CaptureJob> job = take_job();
  ASSERT_TRUE(job);
  // The job carries the generation noted before the finish, even though another start came in
  // between.
  EXPECT_EQ(job->generation, dictation);
  EXPECT_EQ(job->mode, CaptureMode::Dictation);
  ASSERT_TRUE(job->focused_app);
  EXPECT_EQ(job->focused_app->exe_name, "editor.exe");
  EXPECT_TRUE(job->pending_row);
  // The job was taken off the queue for inspection, so it is run by hand with the pipeline's own
  // services.
  run_job_guarded(pipeline->job_services(), std::move(*job));
  EXPECT_EQ(injector->injected, std::vector<std::string>{"kept words"});
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].raw_text, "kept words");

  // The failed start left nothing behind: the next capture records as usual.
  ASSERT_TRUE(record(1.0, 0.5).ok());
  EXPECT_EQ(run_jobs(), 1);
}

// Cancel and finish racing for one capture: whichever wins, no job survives the cancel, the microphone is
// closed and the pipeline is idle and ready.
TEST_F(Capture, CancelRacingFinishLeavesNothingRunning) {
  build({"words"});
  // Which thread wins depends on timing, so many rounds are needed to meet both outcomes.
  for (int round = 0; round < 200; ++round) {
    ASSERT_TRUE(pipeline->begin_capture(CaptureMode::Dictation, false).ok());
    ASSERT_TRUE(pipeline->is_recording());
    host->last_stream()->deliver_f32(std::vector<float>(160, 0.5f));
    std::thread finisher([this] { (void)pipeline->finish_capture(); });
    pipeline->cancel();
    finisher.join();
    EXPECT_FALSE(pipeline->is_recording());
    // If the finish wins, its job may already be queued, but then the cancel must have reached its
    // flag. If the cancel wins, there is no job.
    while (std::optional<CaptureJob> job = take_job()) {
      EXPECT_TRUE(job->cancel_flag->is_cancelled()) << round;  // the worker discards it
    }
  }
  // Also cancel from the finish itself, between taking the capture and building the job.
  sink->on_emit([this](const testing::RecordingEventSink::Event& e) {
    // This forces the narrow case that the threads may miss: the capture is taken, and no job
    // exists yet for the cancel to mark.
    if (e.name == kStatusEvent && e.payload["status"] == "processing") pipeline->cancel();
  });
  ASSERT_TRUE(record(1.0, 0.5).ok());
  sink->on_emit(nullptr);
  EXPECT_FALSE(take_job());
  EXPECT_EQ(statuses().back(), "idle");
  ASSERT_TRUE(record(1.0, 0.5).ok());
  ASSERT_EQ(run_jobs(), 1);
  // Just one text was typed, so no cancelled round left anything behind.
  EXPECT_EQ(injector->injected, std::vector<std::string>{"words"});
}

// Two starts at once: one capture, one generation, one microphone, and its finish carries the winner's mode.
TEST_F(Capture, TwoStartsRacingMakeOneCapture) {
  // The edit start needs a selection, or it would fail instead of competing.
  grabber->selection = "selected";
  build();
  for (int round = 0; round < 100; ++round) {
    const uint64_t before = pipeline->current_generation();
    const size_t streams = host->streams().size();
    core::Status edit;
    // The other thread writes edit, so it is read only after the join.
    std::thread other([&] { edit = pipeline->begin_capture(CaptureMode::EditInstruction, false); });
    core::Status dictation = pipeline->begin_capture(CaptureMode::Dictation, false);
    other.join();
    // The losing start finds a capture under way and returns success, like any second start.
    EXPECT_TRUE(edit.ok());
    EXPECT_TRUE(dictation.ok());
    EXPECT_EQ(pipeline->current_generation(), before + 1);
    EXPECT_EQ(host->streams().size(), streams + 1);
    // Either mode may win, so it is read here and compared with the job below.
    const CaptureMode winner = pipeline->inflight_mode();
    ASSERT_TRUE(pipeline->finish_capture().ok());
    std::optional<CaptureJob> job = take_job();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->mode, winner);
    EXPECT_EQ(job->generation, before + 1);
    // No clipboard text is set up here, so a selection in the job can only come from the edit
    // start.
    EXPECT_EQ(job->selection.has_value(), winner == CaptureMode::EditInstruction);
  }
}

TEST_F(Capture, ADeadMicrophoneFinishesTheCaptureByItself) {
  build({"kept words"});
  ASSERT_TRUE(pipeline->begin_capture(CaptureMode::Dictation, true).ok());
  host->last_stream()->deliver_f32(std::vector<float>(16000, 0.5f));
  // The clock may move only once the watcher is asleep on it. Advancing earlier could pass before
  // its wait begins, and that tick would be lost.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(250ms);  // a healthy tick
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  host->last_stream()->fail(platform::StreamError{platform::StreamError::Kind::DeviceNotAvailable, ""});
  clock.advance(250ms);
  // Polls for at most 5 s, 500 rounds of 10 ms, and leaves the loop as soon as the message
  // appears. The fake clock cannot help here because the watcher finishes the capture in real
  // time.
  for (int i = 0; i < 500 && statuses().back().find("disconnected") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);  // the watcher runs on its own thread
  }
  EXPECT_EQ(statuses().back(), "error: Your microphone disconnected — I kept what I heard.");
  EXPECT_TRUE(logs.contains("WARN audio stream failed mid-capture ("));
  // The audio heard before the failure becomes a normal job and is typed.
  ASSERT_EQ(run_jobs(), 1);
  EXPECT_EQ(injector->injected, std::vector<std::string>{"kept words"});
}

TEST_F(Capture, AClosedJobChannelIsReportedOnlyClaimingARowThatExists) {
  build();
  pipeline->close_job_channel();
  // One second is long enough for a pending row, so the message may point to History. The 0.2 s
  // capture below has no row, and its message leaves that part out.
  ASSERT_TRUE(record(1.0, 0.5).ok());
  EXPECT_EQ(statuses().back(),
            "error: Something went wrong handing off the recording — it's saved in History.");
  ASSERT_TRUE(record(0.2, 0.5).ok());
  EXPECT_EQ(statuses().back(), "error: Something went wrong handing off the recording.");
}

TEST_F(Capture, ReadAloudReportsThroughThePipeline) {
  build();
  // No speak service is installed yet, so the call fails, and the same text is shown as an error
  // status.
  EXPECT_EQ(pipeline->speak("hello").error().to_string(), "TTS unavailable");
  EXPECT_EQ(statuses().back(), "error: TTS unavailable");
  EXPECT_TRUE(pipeline->speak("  ").ok());  // blank text changes nothing
  std::shared_ptr<tts::SpeakService> speech = install_speak_service(pipeline);
  const size_t before = statuses().size();
  EXPECT_FALSE(pipeline->speak("hello").ok());  // no voice engine yet
  EXPECT_GT(statuses().size(), before);
  // Searching from position 0 only makes this a test of how the status begins.
  EXPECT_EQ(statuses().back().rfind("error: ", 0), 0u);
  // The flag is set by hand, as no speech is running, to show that stopping clears it.
  hotkeys::tts_speaking_flag().store(true);
  pipeline->stop_speech();
  EXPECT_EQ(statuses().back(), "idle");
  EXPECT_FALSE(hotkeys::tts_speaking_flag().load());
}

TEST_F(Capture, PausingTellsTheWindowsAndTheHook) {
  build();
  pipeline->set_paused(true);
  EXPECT_TRUE(pipeline->is_paused());
  // The keyboard hook reads this global flag, so it has to follow the pipeline's own state both
  // ways.
  EXPECT_TRUE(hotkeys::pipeline_paused_flag().load());
  pipeline->set_paused(false);
  EXPECT_FALSE(hotkeys::pipeline_paused_flag().load());
  const auto paused = testing::events_named(*sink, kPausedEvent);
  // Each change sends one event. The size is asserted before the first one is read.
  ASSERT_EQ(paused.size(), 2u);
  EXPECT_EQ(paused[0], (nlohmann::json{{"paused", true}}));
}

TEST_F(Capture, CapturesInOneMillisecondOrAfterTheClockWentBackKeepEveryRecording) {
  // File names come from a stamp in whole milliseconds, so starts at 0, 0.4 and 0.2 ms share one
  // name unless something tells them apart.
  build();
  const core::Clock::UtcTime start = clock.utc_now();
  const std::string stamp = core::recording_stamp(start);
  // The second starts 0.4 ms after the first; before the third the clock is set back onto the first's stamp.
  const core::Clock::UtcTime starts[] = {start, start + 400us, start + 200us};
  std::vector<fs::path> paths;
  for (size_t i = 0; i < std::size(starts); ++i) {
    clock.set_utc(starts[i]);
    // The captures last 0.5, 1.0 and 1.5 s, so their lengths show which recording a file holds.
    const double seconds = 0.5 * static_cast<double>(i + 1);
    ASSERT_TRUE(record(seconds, 0.5).ok());
    std::optional<CaptureJob> job = take_job();
    ASSERT_TRUE(job);
    paths.push_back(job->wav_path);
  }
  const fs::path folder = home.path() / "recordings";
  // The first file gets the plain stamp, and later ones a counter that grows until the name is
  // free.
  EXPECT_EQ(paths, (std::vector<fs::path>{folder / (stamp + ".wav"), folder / (stamp + "-1.wav"),
                                          folder / (stamp + "-2.wav")}));
  // Each file still holds its own capture.
  for (size_t i = 0; i < paths.size(); ++i) {
    // At 16000 samples per second the files hold 8000, 16000 and 24000 samples. An overwritten
    // file would show the length of a later capture.
    EXPECT_EQ(testing::wav_data_samples(testing::read_file(paths[i])).size(), 8000 * (i + 1)) << i;
  }
}

}  // namespace
}  // namespace murmelo::pipeline
