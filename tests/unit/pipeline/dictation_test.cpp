// A dictation from key press to injected text, and every way a job can end.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "pipeline_fixture.h"

namespace murmelo::pipeline {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::PipelineScenario;

// Adds nothing to the scenario and only names the suite. Most tests follow one order: change
// settings or fakes, build() with the transcripts the engine will give, record() a capture, then
// run the queued job on the test thread with run_jobs(), or take it with take_job() to look at it
// first.
class Dictation : public PipelineScenario {};

// Follows one capture through each output: status events, the result event, the injected text, the
// history row and the log. The raw text stays as the engine gave it, while the dictionary turns
// "world" into "World" in the cleaned text.
TEST_F(Dictation, SpokenWordsReachTheWindowTheHistoryAndTheTimingLine) {
  build({"hello world"});
  use_dictionary({{"world", "World", true}});
  // The arguments are seconds and peak level; they come back below as 2000 ms in the row and as
  // 2.00s and peak 0.500 in the log.
  ASSERT_TRUE(record(2.0, 0.5).ok());
  // The pending row is written before the job is queued.
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].raw_text, "");
  ASSERT_EQ(run_jobs(), 1);

  // "processing" is expected twice. The model-load test at the end shows that a message about
  // waiting for the model falls between the two.
  EXPECT_EQ(statuses(),
            (std::vector<std::string>{"listening", "processing", "processing", "injecting", "idle"}));
  ASSERT_EQ(results().size(), 1u);
  EXPECT_EQ(results()[0], (nlohmann::json{{"text", "hello World"}, {"raw", "hello world"}}));
  ASSERT_EQ(injector->injected, std::vector<std::string>{"hello World"});
  EXPECT_EQ(injector->targets[0]->hwnd, 42u);
  const std::vector<history::HistoryEntry> entries = rows();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].raw_text, "hello world");
  EXPECT_EQ(entries[0].cleaned_text, "hello World");
  EXPECT_EQ(entries[0].duration_ms, 2000);
  EXPECT_EQ(entries[0].focused_app_exe, "editor.exe");
  ASSERT_TRUE(entries[0].audio_path);
  EXPECT_TRUE(fs::exists(*entries[0].audio_path));
  EXPECT_EQ(history_events(), 2u);  // the pending row, then its texts
  // The dictionary works on both sides of the decode: its replacement spelling also goes to the
  // engine as a hotword.
  EXPECT_EQ(engine->last_hotwords(), "World");
  EXPECT_TRUE(
      logs.contains("INFO ASR run: backend=parakeet-tdt, audio=2.00s (32000 samples @ 16000Hz, peak 0.500)"));
  EXPECT_TRUE(
      logs.contains("INFO mlo-timing audio_s=2.00 asr_ms=0 clean_ms=0 inject_ms=0 total_ms=0 "
                    "mode=Dictation words=2"));
}

// An empty transcript counts as accidental in two ways: the capture is very short, whatever its
// peak (0.39 s is, 0.41 s is not), or it is both quiet and not long. At 2.9 s with peak 0.029 it
// is accidental, but 3.1 s at 0.02 is too long and 2.0 s at 0.031 too loud.
TEST_F(Dictation, AccidentalTriggersReturnToIdleSilentlyAndLeaveNoEmptyEntry) {
  struct Case {
    double seconds;
    float peak;
    bool accidental;
  };
  const Case cases[] = {{0.3, 0.5f, true},   {0.39, 0.5f, true},  {0.41, 0.5f, false}, {2.0, 0.02f, true},
                        {2.9, 0.029f, true}, {3.1, 0.02f, false}, {2.0, 0.031f, false}};
  build({""});
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.seconds << "s peak " << c.peak);
    // The sink is kept for all cases, so the count taken here proves that the last status read
    // below comes from this capture.
    const size_t before = statuses().size();
    ASSERT_TRUE(record(c.seconds, c.peak).ok());
    ASSERT_EQ(run_jobs(), 1);
    const std::vector<std::string> all = statuses();
    ASSERT_GT(all.size(), before);
    // One comparison covers both outcomes: an accidental capture has to end in "idle", and a real
    // one has to end in something else.
    EXPECT_EQ(all.back() == "idle", c.accidental) << all.back();
    EXPECT_TRUE(results().empty());
    // An accidental capture's pending row goes, with its recording; a real one stays.
    EXPECT_EQ(rows().size(), c.accidental ? 0u : 1u);
    // Clears the row of a real capture so that the next case counts from zero. The recordings of
    // these real captures must be gone as well by the final count of files.
    for (const history::HistoryEntry& e : rows()) ASSERT_TRUE(history::delete_entry(*store, e.id).ok());
  }
  EXPECT_TRUE(
      logs.contains("DEBUG empty transcript (0.30s, peak 0.5000) — treating as accidental trigger, "
                    "returning to idle silently"));
  EXPECT_TRUE(injector->injected.empty());
  // Only the two captures too short for a pending row keep their recordings.
  EXPECT_EQ(std::distance(fs::directory_iterator(home.path() / "recordings"), fs::directory_iterator()), 2);
}

// Three things choose the wording. A peak of 0.02 asks about the microphone, while 0.2 says the
// words were missed; whisper-turbo gets a hint about the language instead of an invitation to
// retry; and History is mentioned only when it is switched on.
TEST_F(Dictation, EmptyTranscriptMessagesSayWhereTheRecordingIs) {
  struct Case {
    bool history;
    std::string engine;
    float peak;
    std::string message;
  };
  const Case cases[] = {
      {true, "parakeet-tdt", 0.2f,
       "Couldn't catch the words that time. The recording is saved in History, so nothing's lost. Want to "
       "give it another go?"},
      {false, "parakeet-tdt", 0.2f, "Couldn't catch the words that time. Want to give it another go?"},
      {true, "whisper-turbo", 0.2f,
       "Couldn't catch the words that time. The recording is saved in History, so nothing's lost. If you "
       "were "
       "speaking a non-Latin-script language, try switching it in Settings."},
      {true, "parakeet-tdt", 0.02f,
       "I couldn't hear anything that time — is the right microphone selected? The recording is saved in "
       "History."},
      {false, "parakeet-tdt", 0.02f,
       "I couldn't hear anything that time — is the right microphone selected?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // A fresh sink for each case, set before build(), keeps the statuses of earlier cases out of
    // the check.
    sink = std::make_shared<testing::RecordingEventSink>();
    build({""}, c.engine);
    set([&](settings::AppSettings& s) { s.history_enabled = c.history; });
    // The quiet cases need 3.5 s: at 2.0 s a peak of 0.02 would pass for an accidental trigger and
    // end in "idle" without a message.
    ASSERT_TRUE(record(c.peak < 0.03f ? 3.5 : 2.0, c.peak).ok());
    ASSERT_EQ(run_jobs(), 1);
    EXPECT_EQ(statuses().back(), "error: " + c.message);
  }
  EXPECT_TRUE(
      logs.contains("WARN asr recovery exhausted: empty transcript for 2.00s recording (peak 0.200) on "
                    "whisper-turbo; audio preserved at "));
}

// A spoken "scratch that" empties the cleaned text but is no error: the result event is still
// sent, the row keeps the raw words, and the job ends in "idle".
TEST_F(Dictation, SpokenCancelDropsTheUtteranceButKeepsItsTranscript) {
  build({"buy milk scratch that"});
  ASSERT_TRUE(record(1.0, 0.5).ok());
  ASSERT_EQ(run_jobs(), 1);
  EXPECT_EQ(results().at(0), (nlohmann::json{{"text", ""}, {"raw", "buy milk scratch that"}}));
  EXPECT_TRUE(injector->injected.empty());
  EXPECT_EQ(rows().at(0).cleaned_text, "");
  EXPECT_EQ(rows().at(0).raw_text, "buy milk scratch that");
  EXPECT_EQ(statuses().back(), "idle");
  EXPECT_TRUE(logs.contains("INFO voice command dropped utterance; nothing to paste"));
  // The timing line counts the words of the cleaned text, so the four spoken words give 0.
  EXPECT_TRUE(logs.contains("words=0"));
}

// With this one setting off, the text is neither typed nor copied to the clipboard, yet the job
// still completes and writes its timing line with three words.
TEST_F(Dictation, TypingSwitchedOffDeliversOnlyTheResultAndTheHistory) {
  build({"note to self"});
  set([](settings::AppSettings& s) { s.copy_to_clipboard_automatically = false; });
  ASSERT_TRUE(record(1.0, 0.5).ok());
  ASSERT_EQ(run_jobs(), 1);
  EXPECT_EQ(results().size(), 1u);
  EXPECT_TRUE(injector->injected.empty());
  EXPECT_TRUE(injector->copied.empty());
  EXPECT_EQ(rows().at(0).cleaned_text, "note to self");
  EXPECT_EQ(statuses().back(), "idle");
  EXPECT_TRUE(logs.contains("mode=Dictation words=3"));
}

// The job compares the window focused at capture with the one focused when it delivers. If they
// differ, it copies the text instead of typing it and ends in an error status, even when the copy
// succeeds.
TEST_F(Dictation, FocusThatMovedSendsTheTextToTheClipboardOnly) {
  struct Case {
    std::optional<std::string> copy_error;
    std::string message;
  };
  const Case cases[] = {
      {std::nullopt, "You've moved on — your text is on the clipboard (Ctrl+V) and in History."},
      {"clipboard unavailable: held by another party",
       "You've moved on and I couldn't reach the clipboard — your text is in History."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The injector is replaced before build() so that the copies recorded in the previous case do
    // not count in this one.
    injector = std::make_shared<testing::FakeInjector>();
    injector->copy_error = c.copy_error;
    build({"ship it"});
    ASSERT_TRUE(record(1.0, 0.5).ok());
    // The focus has to change after record(), which notes window 42, and before run_jobs(), which
    // finds window 77.
    focus->set({"XTerm", "shell", "xterm", 77});
    ASSERT_EQ(run_jobs(), 1);
    // Holds for the failing copy too, because the fake notes the attempt even when it returns
    // copy_error.
    EXPECT_EQ(injector->copied, std::vector<std::string>{"ship it"});
    EXPECT_TRUE(injector->injected.empty());
    EXPECT_EQ(statuses().back(), "error: " + c.message);
    // The focus fake is shared by the cases. Left on window 77, the next capture would start there
    // and the later change to 77 would be no move at all.
    focus->set({"Chrome_WidgetWin_1", "Notes", "editor.exe", 42});
  }
  EXPECT_TRUE(logs.contains("INFO focus changed since capture — skipping paste, clipboard only"));
  // A delivery that went to the clipboard alone writes no timing line.
  EXPECT_FALSE(logs.contains("mode=Dictation"));
}

// A window handle of 0 at capture leaves nothing to compare with, so the text is injected into
// whatever has the focus later, here window 77.
TEST_F(Dictation, ACaptureWithoutAFocusedWindowIsNeverTreatedAsMoved) {
  focus->set({"", "", "", 0});
  build({"ok"});
  ASSERT_TRUE(record(1.0, 0.5).ok());
  focus->set({"XTerm", "shell", "xterm", 77});
  ASSERT_EQ(run_jobs(), 1);
  EXPECT_EQ(injector->injected, std::vector<std::string>{"ok"});
}

// The message depends on which step failed and on whether History keeps the words. Without History
// it must not promise a saved copy, and when typing fails it names the clipboard only if the
// fallback copy worked.
TEST_F(Dictation, FailedInjectionSaysWhereTheWordsAre) {
  struct Case {
    std::string inject_error;
    std::optional<std::string> copy_error;
    bool history;
    std::string message;
  };
  const Case cases[] = {
      {"clipboard unavailable: busy", std::nullopt, true,
       "I couldn't reach the clipboard — your words are saved in History."},
      {"clipboard unavailable: busy", std::nullopt, false,
       "I couldn't reach the clipboard, so your words weren't delivered."},
      {"typing refused", std::nullopt, true,
       "Couldn't type into that app — your words are on the clipboard (Ctrl+V) and saved in History."},
      {"typing refused", std::nullopt, false,
       "Couldn't type into that app — your words are on the clipboard (Ctrl+V)."},
      {"typing refused", "clipboard unavailable: busy", true,
       "Couldn't type into that app or reach the clipboard — your words are saved in History."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    injector = std::make_shared<testing::FakeInjector>();
    injector->inject_error = c.inject_error;
    injector->copy_error = c.copy_error;
    build({"ship it"});
    set([&](settings::AppSettings& s) { s.history_enabled = c.history; });
    ASSERT_TRUE(record(1.0, 0.5).ok());
    ASSERT_EQ(run_jobs(), 1);
    EXPECT_EQ(statuses().back(), "error: " + c.message);
    // An injection error that begins with "clipboard" gets no fallback, as the copy would need the
    // same clipboard. Any other error leads to exactly one copy attempt, which is counted even if
    // it fails.
    const bool clipboard_failure = c.inject_error.starts_with("clipboard");
    EXPECT_EQ(injector->copied.size(), clipboard_failure ? 0u : 1u);
  }
  EXPECT_TRUE(logs.contains("WARN injection failed: typing refused"));
}

// The mode is chosen by the program that had the focus: "editor" matches editor.exe, so the mode's
// prompt replaces the default one. The model's reply then becomes both the injected text and the
// cleaned text of the row.
TEST_F(Dictation, CleanupRunsWithTheAppPromptAndTheClipboardAsContext) {
  settings.use_ai_enhancement = true;
  settings.per_app_modes = {
      {"Mail", {"editor", ""}, "Write like a butler.", settings::FormatHint::Default, true, false}};
  settings.llm_runtime = settings::LlmRuntime::Embedded;
  // What the clipboard holds at capture time travels with the request as context for the cleanup.
  grabber->clipboard = "Dear Sir";
  llm->reply = "Hello, world.";
  build({"hello world"});
  ASSERT_TRUE(record(1.0, 0.5).ok());
  ASSERT_EQ(run_jobs(), 1);
  // Stops the test here if no request was made, since the next lines index the first one.
  ASSERT_FALSE(llm->requests.empty());
  EXPECT_EQ(llm->requests[0].custom_prompt, "Write like a butler.");
  EXPECT_EQ(llm->requests[0].context, "Dear Sir");
  EXPECT_EQ(injector->injected, std::vector<std::string>{"Hello, world."});
  EXPECT_EQ(rows().at(0).cleaned_text, "Hello, world.");
  // The wake-up message comes as a further "processing" status, after the two of a plain dictation
  // and before "injecting".
  const std::vector<std::string> expected = {
      "listening",  "processing",
      "processing", "processing: Waking up the AI brain — first time takes a few seconds.",
      "injecting",  "idle"};
  EXPECT_EQ(statuses(), expected);
  EXPECT_TRUE(logs.contains("activating per-app mode 'Mail' for editor.exe"));
}

// Each capture has a generation, and a job may report its status only while its own generation is
// current. Delivery does not depend on that: the older job still types, sends its result and
// completes its row.
TEST_F(Dictation, AJobOfAnOlderCaptureKeepsWorkingButStopsReporting) {
  build({"first words", "second words"});
  ASSERT_TRUE(record(1.0, 0.5).ok());
  // Taking the job out of the queue lets the test start a newer capture before the older job runs.
  std::optional<CaptureJob> first = take_job();
  ASSERT_TRUE(first);
  ASSERT_TRUE(pipeline->begin_capture(CaptureMode::Dictation, true).ok());
  // Counted after begin_capture(), so that the new capture's own status is not mistaken for one
  // from the old job.
  const size_t before = statuses().size();
  run_job_guarded(pipeline->job_services(), std::move(*first));
  EXPECT_EQ(statuses().size(), before);  // nothing from the superseded job
  EXPECT_EQ(injector->injected, std::vector<std::string>{"first words"});
  EXPECT_EQ(results().size(), 1u);
  EXPECT_EQ(rows().at(0).cleaned_text, "first words");
  // The newer capture still reports.
  host->last_stream()->deliver_f32(std::vector<float>(16000, 0.5f));
  // The second capture was begun by hand, so the audio and the time are supplied by hand too:
  // 16000 samples and one second on the clock.
  clock.advance(1s);
  ASSERT_TRUE(pipeline->finish_capture().ok());
  ASSERT_EQ(run_jobs(), 1);
  EXPECT_EQ(statuses().back(), "idle");
}

// A sandbox capture goes through decoding and cleanup and sends its result, but it gets no pending
// row from the start, and its recording is deleted when the job ends.
TEST_F(Dictation, SandboxCapturesAreCleanedButNeitherTypedNorKept) {
  settings.use_ai_enhancement = true;
  llm->reply = "Practice makes perfect.";
  build({"practice makes perfect"});
  ASSERT_TRUE(record(2.0, 0.5, CaptureMode::Sandbox).ok());
  std::optional<CaptureJob> job = take_job();
  ASSERT_TRUE(job);
  EXPECT_FALSE(job->pending_row);
  // The path is copied first because the job is moved into run_job_guarded() and must not be read
  // afterwards.
  const fs::path wav = job->wav_path;
  ASSERT_TRUE(fs::exists(wav));
  run_job_guarded(pipeline->job_services(), std::move(*job));
  EXPECT_EQ(results().at(0)["text"], "Practice makes perfect.");
  EXPECT_TRUE(injector->injected.empty());
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(statuses().back(), "idle");
  EXPECT_FALSE(fs::exists(wav));
}

// The placeholder engine answers with a text of its own, which is not speech: a dictation, short or long,
// with a pending row or without, ends with a status naming the missing model, and nothing is typed or kept.
TEST_F(Dictation, ThePlaceholderEngineTypesNothingAndKeepsNothing) {
  // Choosing the engine by the stub's name is what matters here. The transcript is only bait: if
  // the job did decode, this text would turn up in the results.
  build({"[stub: 1.00s @ 16000Hz]"}, std::string(asr::StubBackend::kName));
  // The two lengths lie on either side of the 0.4 s from which a capture gets a pending row, so
  // both the removal of a row and the case without one are covered.
  for (const double seconds : {2.0, 0.2}) {
    ASSERT_TRUE(record(seconds, 0.5).ok());
    std::optional<CaptureJob> job = take_job();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->pending_row.has_value(), seconds >= 0.4);
    const fs::path wav = job->wav_path;
    run_job_guarded(pipeline->job_services(), std::move(*job));
    // The job stops before decoding, so the engine is not called at all.
    EXPECT_EQ(engine->calls(), 0);
    EXPECT_TRUE(injector->injected.empty());
    EXPECT_TRUE(results().empty());
    EXPECT_TRUE(rows().empty());
    EXPECT_FALSE(fs::exists(wav)) << seconds;
    // rfind() with position 0 matches only at the start of the string, so this tests for a prefix
    // and leaves the rest of the message free.
    EXPECT_EQ(statuses().back().rfind("error: No speech model is installed yet", 0), 0u) << statuses().back();
  }
}

// Unlike a sandbox capture, this one is still typed. Only the traces on disk go: no row is left,
// and the recording is deleted with the job.
TEST_F(Dictation, WithHistoryOffTheRecordingGoesWhenTheJobEnds) {
  settings.history_enabled = false;
  build({"private note"});
  ASSERT_TRUE(record(2.0, 0.5).ok());
  std::optional<CaptureJob> job = take_job();
  ASSERT_TRUE(job);
  const fs::path wav = job->wav_path;
  run_job_guarded(pipeline->job_services(), std::move(*job));
  EXPECT_EQ(injector->injected, std::vector<std::string>{"private note"});
  EXPECT_TRUE(rows().empty());
  EXPECT_FALSE(fs::exists(wav));
}

// Builds the job by hand, so that a write error can be set without a failing disk. The words are
// decoded, yet the last status is the disk warning, and as there is no row it says nothing about
// History.
TEST_F(Dictation, DiskTroubleOutranksMissedWordsAndNeitherClaimsAMissingRow) {
  build({"some words"});
  struct Case {
    std::optional<std::string> trouble;
    std::optional<int64_t> row;
    std::string last;
  };
  const Case cases[] = {
      {"finalize: disk full", std::nullopt,
       "error: I couldn't finish saving the audio (disk trouble?) — your words are fine, the recording may "
       "be cut "
       "short."},
  };
  for (const Case& c : cases) {
    CaptureJob job;
    // The generation must be the current one, or the job would count as superseded and report
    // nothing.
    job.generation = pipeline->current_generation();
    // 16000 samples at 16000 Hz make the 1.0 s given as the duration, so the fields agree as they
    // would in a real capture.
    job.samples.assign(16000, 0.5f);
    job.sample_rate = 16000;
    job.duration_s = 1.0f;
    job.peak = 0.5f;
    job.wav_trouble = c.trouble;
    job.pending_row = c.row;
    job.queued_at = clock.now();
    run_job_guarded(pipeline->job_services(), std::move(job));
    EXPECT_EQ(statuses().back(), c.last);
  }
  EXPECT_TRUE(logs.contains("WARN capture finished with wav write trouble: finalize: disk full"));
}

// Exceptions thrown inside a job end in run_job_guarded(), which logs them and sends one error
// status instead of letting them reach the worker loop.
TEST_F(Dictation, APanickingJobIsReportedOnceAndTheWorkerGoesOn) {
  injector->throw_on_inject = true;
  build({"boom"});
  ASSERT_TRUE(record(1.0, 0.5).ok());
  ASSERT_EQ(run_jobs(), 1);
  EXPECT_EQ(statuses().back(),
            "error: Something went wrong finishing that one — the recording is safe in History.");
  EXPECT_TRUE(
      logs.contains("ERROR capture worker: process_job PANICKED (injector blew up) — the recording is safe "
                    "in History; worker continues"));
  // The row was written before the job was queued, so it outlives the exception, and the message
  // may promise the recording.
  EXPECT_EQ(rows().size(), 1u);

  // A sandbox job that panics still loses its recording; without a row the status promises nothing.
  engine->on_decode = [] { throw 42; };
  ASSERT_TRUE(record(1.0, 0.5, CaptureMode::Sandbox).ok());
  std::optional<CaptureJob> job = take_job();
  ASSERT_TRUE(job);
  const fs::path wav = job->wav_path;
  run_job_guarded(pipeline->job_services(), std::move(*job));
  EXPECT_FALSE(fs::exists(wav));
  EXPECT_EQ(statuses().back(), "error: Something went wrong finishing that one.");
  // The hook throws an int, which carries no text, so the log falls back on a fixed phrase.
  EXPECT_TRUE(logs.contains("PANICKED (non-string panic payload)"));

  // A panic after a newer capture began sends nothing.
  ASSERT_TRUE(record(1.0, 0.5).ok());
  job = take_job();
  // Beginning another capture makes the taken job outdated. The decode hook still throws, but the
  // error status is held back by the same generation rule as ordinary statuses.
  ASSERT_TRUE(pipeline->begin_capture(CaptureMode::Dictation, false).ok());
  const size_t before = statuses().size();
  run_job_guarded(pipeline->job_services(), std::move(*job));
  EXPECT_EQ(statuses().size(), before);
}

// Closing the channel does not discard what is queued: the worker first finishes both jobs in
// order, then returns.
TEST_F(Dictation, TheWorkerRunsJobsInOrderAndEndsWhenTheChannelCloses) {
  build({"one", "two"});
  ASSERT_TRUE(record(1.0, 0.5).ok());
  ASSERT_TRUE(record(1.0, 0.5).ok());
  // The worker runs on the test thread here, so without this close it would wait for a third job
  // and the test would hang.
  pipeline->close_job_channel();
  capture_worker(std::move(*jobs), pipeline->job_services());
  EXPECT_EQ(injector->injected, (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(logs.contains("WARN capture worker exited — job channel closed"));
}

TEST_F(Dictation, TheWorkerThreadIsStartedOnce) {
  // Set before build() so that the fixture leaves the receiving end of the job channel with the
  // pipeline, where start_capture_worker() needs to find it.
  take_jobs = false;
  build({"threaded"});
  {
    core::Result<core::NamedThread> worker = start_capture_worker(pipeline);
    ASSERT_TRUE(worker.ok());
    EXPECT_FALSE(start_capture_worker(pipeline).ok());
    EXPECT_TRUE(logs.contains("WARN capture worker already started"));
    ASSERT_TRUE(record(1.0, 0.5).ok());
    // Must come before the end of the block: the worker's destructor joins the thread, which ends
    // only once the channel is closed.
    pipeline->close_job_channel();
  }  // joins the worker once it has drained the channel
  EXPECT_EQ(injector->injected, std::vector<std::string>{"threaded"});
}

// The start-up warm-up holds the engine's (slow) model load open until the test ends it; a dictation made
// meanwhile says that it waits for the model, and its words follow the load.
TEST_F(Dictation, ADictationDuringTheModelLoadSaysItWaitsAndItsWordsFollowTheLoad) {
  const std::string message = "Loading the speech model — your words will follow once it's ready.";
  const std::string waiting = "processing: " + message;
  struct Case {
    const char* name;
    bool load_fails;
    bool cancel_while_waiting;
  };
  const Case cases[] = {{"the load succeeds", false, false},
                        {"the load fails: the job does not wait for ever", true, false},
                        {"cancelled while it waits", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink = std::make_shared<testing::RecordingEventSink>();
    // The injector is kept from case to case, unlike the sink, so its list has to be emptied by
    // hand.
    injector->injected.clear();
    build({"hello world"});
    std::promise<void> load_begun;
    std::promise<void> gate;
    // Runs on the warming thread: it reports that the load has begun, then blocks until the gate
    // opens. The shared future keeps the hook copyable. A second call within one case would throw
    // at load_begun, as a promise can be set only once.
    engine->on_warm_up = [&load_begun, &c, open = gate.get_future().share()] {
      load_begun.set_value();
      open.wait();
      return c.load_fails ? core::Status(core::Error("model file unreadable")) : core::Status();
    };
    std::thread warming([p = pipeline] { p->asr().warm_asr(); });
    // Waits until the load is really under way; otherwise the job could run before it and have
    // nothing to wait for.
    load_begun.get_future().wait();
    EXPECT_TRUE(pipeline->asr().model_loading());

    // Whichever comes first: the job saying that it waits, or the job ending.
    std::promise<std::string> first;
    std::once_flag once;
    // Called from the status callback and from the worker thread. call_once keeps the first
    // message and ignores the rest, as a second set_value() would throw.
    const auto settle = [&](const std::string& what) {
      std::call_once(once, [&] { first.set_value(what); });
    };
    sink->on_emit([&](const testing::RecordingEventSink::Event& e) {
      // Plain statuses carry a null message, so only one with a text, such as the waiting notice,
      // settles the question.
      if (e.name == kStatusEvent && !e.payload["message"].is_null()) {
        settle("status: " + e.payload["message"].get<std::string>());
      }
    });
    ASSERT_TRUE(record(1.0, 0.5).ok());
    // The job blocks until the load ends, and this thread has to open the gate, so the job runs on
    // another one.
    std::thread worker([this, &settle] {
      run_jobs();
      settle("the job ended");
    });
    // Also returns if the job ends without a word, so a missing notice fails the comparison below
    // instead of hanging the test.
    const std::string said = first.get_future().get();
    // Read while the gate is still shut, so a decode that did not wait for the model would show up
    // as 1.
    const int decodes_while_loading = engine->calls();
    // Cancelling before the gate opens makes sure that the job is still waiting when it is
    // cancelled.
    if (c.cancel_while_waiting) pipeline->cancel();
    gate.set_value();
    warming.join();
    worker.join();
    // The callback refers to settle and first, which are gone after this pass, so it is removed
    // while they still exist.
    sink->on_emit(nullptr);

    EXPECT_EQ(said, "status: " + message);
    EXPECT_EQ(decodes_while_loading, 0);
    EXPECT_FALSE(pipeline->asr().model_loading());
    // The closing event with loading set to false is expected in each case, including the failed
    // load.
    EXPECT_EQ(events_named(*sink, kModelLoadingEvent),
              (std::vector<nlohmann::json>{{{"loading", true}, {"model", "parakeet-tdt"}},
                                           {{"loading", false}, {"model", "parakeet-tdt"}}}));
    // A job cancelled while it waits never reaches the decoder, even though the load itself then
    // succeeds.
    if (c.cancel_while_waiting) {
      EXPECT_EQ(engine->calls(), 0);
      EXPECT_TRUE(injector->injected.empty());
      EXPECT_EQ(statuses().back(), "idle");
    } else {
      // Applies to the failed load as well: the job stops waiting, decodes and types its words as
      // usual.
      EXPECT_EQ(statuses(), (std::vector<std::string>{"listening", "processing", waiting, "processing",
                                                      "injecting", "idle"}));
      EXPECT_EQ(injector->injected, std::vector<std::string>{"hello world"});
    }
  }
}

}  // namespace
}  // namespace murmelo::pipeline
