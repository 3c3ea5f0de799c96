// A pipeline on fakes for the scenario tests: the fake device layer under the real recorder, a scripted
// speech engine and language model, a recording event sink, fake focus, injection and selection, and a real
// history database in a temporary data home. Jobs are run on the test's own thread.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "history/history.h"
#include "hotkeys/hook_state.h"
#include "log_capture.h"
#include "pipeline/capture_job.h"
#include "pipeline/desk.h"
#include "pipeline/pipeline.h"
#include "platform/audio_host_fake.h"
#include "recording_event_sink.h"
#include "settings/data_dir.h"
#include "test_support.h"
#include "text/dictionary.h"
#include "text/snippets.h"

namespace murmelo::testing {

// Answers every decode with the next scripted text (the last one repeats), after an optional hook. Its
// warm-up (the model's load) runs `on_warm_up` when set, which may block to stand for a slow load.
class ScriptedEngine final : public asr::AsrBackend {
 public:
  explicit ScriptedEngine(std::vector<std::string> texts, std::string name = "parakeet-tdt")
      : texts_(texts.begin(), texts.end()), name_(std::move(name)) {}

  // Returns a future that is already complete, so the hook and the scripted answer both happen on
  // the calling thread.
  asr::AsrFuture<core::Result<std::string>> transcribe(asr::TranscribeRequest request) override {
    std::string text;
    {
      std::lock_guard lock(mutex_);
      ++calls_;
      last_rate_ = request.sample_rate;
      last_hotwords_ = request.hotwords;
      // The front text is removed only while another follows it: {"a", "b"} answers "a", "b", "b".
      // An empty list answers with an empty string.
      text = texts_.empty() ? "" : texts_.front();
      if (texts_.size() > 1) texts_.pop_front();
    }
    // Called after the lock is released, so a hook may use calls() or last_hotwords() without
    // deadlocking on the mutex. The answer is already chosen by then.
    if (on_decode) on_decode();
    return asr::AsrFuture<core::Result<std::string>>::ready(std::move(text));
  }
  bool is_ready() override { return ready; }
  std::string_view name() const override { return name_; }
  asr::AsrFuture<core::Status> warm_up() override {
    // The hook runs before the future is made, so one that blocks holds up the caller of warm_up()
    // itself.
    return asr::AsrFuture<core::Status>::ready(on_warm_up ? on_warm_up() : core::Status());
  }

  int calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Hotwords of the latest decode. Empty before the first decode, and also when that request
  // carried none.
  std::optional<std::string> last_hotwords() const {
    std::lock_guard lock(mutex_);
    return last_hotwords_;
  }

  std::function<void()> on_decode;
  std::function<core::Status()> on_warm_up;
  std::atomic<bool> ready{true};

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> texts_;
  std::string name_;
  int calls_ = 0;
  uint32_t last_rate_ = 0;
  std::optional<std::string> last_hotwords_;
};

// Answers with `reply` (streamed in two pieces), or `error`; `on_complete` runs first.
class ScriptedLlm final : public llm::LlmBackend {
 public:
  core::Result<std::string> complete(const llm::LlmRequest& request, const llm::CompletionControl& control,
                                     const llm::OnDelta& on_delta) const override {
    {
      std::lock_guard lock(mutex);
      // Recorded before anything can end the call, so cancelled and failed requests are counted
      // too. The method is const, which is why the list and its mutex are mutable.
      requests.push_back(request);
    }
    // Runs outside the lock and ahead of the cancel check, so a hook can inspect the requests or
    // cancel the very call it is part of.
    if (on_complete) on_complete();
    if (control.cancel.is_cancelled()) return core::Error("cancelled");
    // An error wins over a reply when both are set.
    if (error) return core::Error(*error);
    // Without a scripted reply the request's text comes back unchanged.
    const std::string text = reply ? *reply : request.text;
    // The split counts bytes: "Polite." has 7 and streams as "Pol" and "ite.". A one-byte text
    // sends an empty first piece, and an empty text sends nothing at all.
    if (on_delta && !text.empty()) {
      on_delta(text.substr(0, text.size() / 2));
      on_delta(text.substr(text.size() / 2));
    }
    return text;
  }
  bool is_noop() const override { return false; }

  std::optional<std::string> reply;
  std::optional<std::string> error;
  std::function<void()> on_complete;
  mutable std::mutex mutex;
  mutable std::vector<llm::LlmRequest> requests;
};

// The window in front, as the focus source reports it.
class FakeFocus final : public platform::FocusedWindowSource {
 public:
  // A queued answer also becomes the current one, so the last of them stays in force once the
  // queue is drained.
  platform::FocusedWindow read() override {
    std::lock_guard lock(mutex);
    ++reads;
    if (!queued.empty()) {
      current = queued.front();
      queued.pop_front();
    }
    // The program name is turned into a full path here: "editor.exe" is reported as
    // "/usr/bin/editor.exe".
    return {current.class_name, current.title, "/usr/bin/" + current.exe_name, current.hwnd};
  }
  // Leaves the queue alone, so answers still waiting there replace this one on the next reads.
  void set(hotkeys::FocusedApp app) {
    std::lock_guard lock(mutex);
    current = std::move(app);
  }
  std::mutex mutex;
  hotkeys::FocusedApp current{"Chrome_WidgetWin_1", "Notes", "editor.exe", 42};
  std::deque<hotkeys::FocusedApp> queued;  // answers of the next reads, in order
  int reads = 0;
};

// Keeps the arguments of both delivery routes. A call is recorded before its scripted failure is
// returned, so refused attempts show up in the lists, while last_write changes only on success.
class FakeInjector final : public pipeline::Injector {
 public:
  // A failure as the desktop's injector makes it: a refused clipboard write is of its own kind.
  static core::Error desk_error(const std::string& text) {
    // The start of the message picks the error kind: "clipboard unavailable: busy" becomes
    // ClipboardWrite, "typing refused" stays Unclassified. Tests choose the kind through the
    // wording alone.
    return core::Error(text, text.starts_with("clipboard unavailable") ? core::ErrorKind::ClipboardWrite
                                                                       : core::ErrorKind::Unclassified);
  }
  core::Status inject_text(const std::string& text,
                           const std::optional<hotkeys::FocusedApp>& target) override {
    std::lock_guard lock(mutex);
    // Thrown before anything is recorded, so the lists show no trace of the attempt.
    if (throw_on_inject) throw std::runtime_error("injector blew up");
    injected.push_back(text);
    targets.push_back(target);
    if (inject_error) return desk_error(*inject_error);
    // A successful injection counts as a clipboard write too, so last_clipboard_write() reports
    // whichever route succeeded last.
    last_write = text;
    return {};
  }
  core::Status copy_to_clipboard(const std::string& text) override {
    std::lock_guard lock(mutex);
    copied.push_back(text);
    if (copy_error) return desk_error(*copy_error);
    last_write = text;
    return {};
  }
  std::optional<std::string> last_clipboard_write() override {
    std::lock_guard lock(mutex);
    return last_write;
  }

  std::mutex mutex;
  std::vector<std::string> injected;
  std::vector<std::optional<hotkeys::FocusedApp>> targets;
  std::vector<std::string> copied;
  std::optional<std::string> inject_error;
  std::optional<std::string> copy_error;
  std::optional<std::string> last_write;
  bool throw_on_inject = false;
};

// Scripted selection and clipboard; both start out empty, meaning there is nothing to grab.
class FakeGrabber final : public hotkeys::TextGrabber {
 public:
  std::optional<std::string> capture_selection() override {
    // The hook comes before the selection is read, so it can still change what this call returns.
    if (on_capture) on_capture();
    return selection;
  }
  std::optional<std::string> read_clipboard_text() override { return clipboard; }
  std::optional<std::string> selection;
  std::optional<std::string> clipboard;
  std::function<void()> on_capture;
};

// By default the server is installed but not running.
class FakeLlmServer final : public pipeline::LlmServerProbe {
 public:
  bool is_installed() override { return installed; }
  bool is_running_now() override { return running; }
  bool installed = true;
  bool running = false;
};

// "status" or "status: message" for each status event, in order.
inline std::vector<std::string> statuses_of(const RecordingEventSink& sink) {
  std::vector<std::string> out;
  for (const auto& e : sink.events()) {
    if (e.name != pipeline::kStatusEvent) continue;
    std::string line = e.payload["status"].get<std::string>();
    // The payload is read as const, where nlohmann's operator[] requires the key to exist. A
    // status without a message therefore has to carry an explicit null.
    if (!e.payload["message"].is_null()) line += ": " + e.payload["message"].get<std::string>();
    out.push_back(std::move(line));
  }
  return out;
}

// Copies the payloads whose event name matches exactly, in the order they were emitted.
inline std::vector<nlohmann::json> events_named(const RecordingEventSink& sink, const std::string& name) {
  std::vector<nlohmann::json> out;
  for (const auto& e : sink.events()) {
    if (e.name == name) out.push_back(e.payload);
  }
  return out;
}

// Order of use: the constructor prepares the data home, microphone and store; the test adjusts
// fakes and settings; build() wires them up; record() queues a job; run_jobs() carries it out. The
// outcome is then read from the sink, the store and the fakes.
class PipelineScenario : public ::testing::Test {
 protected:
  PipelineScenario() {
    // EXPECT is used because the ASSERT macros return from the function, which a constructor does
    // not allow. The member initialisers have already pointed MURMELO_HOME at the temporary
    // folder.
    EXPECT_TRUE(settings::ensure_data_dirs().ok());
    platform::FakeDeviceSetup mic;
    mic.name = "Built-in Mic";
    // One channel at 16000 Hz. record() computes its sample count from the same rate, so the two
    // must change together.
    mic.config = {1, 16000, platform::SampleFormat::F32};
    host->set_default_input(mic);
    history::OpenOptions options;
    // The store gets the same fake clock as the pipeline, so its time moves only when a test
    // advances it.
    options.clock = &clock;
    auto opened = history::open(options);
    EXPECT_TRUE(opened.ok());
    if (opened) store = std::move(opened).value();
    settings.history_enabled = true;
    settings.voice_commands_enabled = true;
    settings.copy_to_clipboard_automatically = true;
    settings.llm_runtime = settings::LlmRuntime::Disabled;
  }

  ~PipelineScenario() override {
    if (pipeline) pipeline->cancel();  // wakes a stream watcher that is still asleep
  }

  // Builds the pipeline with what the test has set up so far.
  pipeline::Pipeline& build(std::vector<std::string> texts = {"hello world"},
                            std::string engine_name = "parakeet-tdt") {
    // Each build makes a new engine, so its call count starts at zero again.
    engine = std::make_shared<ScriptedEngine>(std::move(texts), std::move(engine_name));
    pipeline::PipelineServices services;
    // Hands out a copy made under the lock, so set() can change settings after build() and the
    // next read sees them.
    services.settings = [this] {
      std::lock_guard lock(settings_mutex);
      return settings;
    };
    // Looked up on each call, as are the two rule sets below, so a test can close the history or
    // swap rules on a built pipeline. The sink, focus, injector and grabber pointers are copied
    // once, and replacing those needs another build().
    services.history = [this] { return history_open ? store : nullptr; };
    services.dictionary_rules = [this] { return dictionary_rules; };
    services.snippet_rules = [this] { return snippet_rules; };
    services.events = sink;
    services.focus = focus;
    services.injector = injector;
    services.selection = grabber;
    services.llm_server = llm_server;
    services.play_cue = [this](const std::optional<std::string>&, audio::CueKind kind) {
      // Packs two counts into one number: a start cue adds 1, any other adds 100. Two starts and
      // one stop read 102.
      cues.fetch_add(kind == audio::CueKind::Start ? 1 : 100);
    };
    services.clear_engaged_toggle = [this] { ++toggle_clears; };
    services.blocking = &pool;
    pipeline = std::make_shared<pipeline::Pipeline>(std::make_shared<audio::AudioRecorder>(host, clock),
                                                    engine, llm, std::move(services), clock);
    if (take_jobs) jobs = pipeline->take_job_receiver();
    return *pipeline;
  }

  // The change runs with the settings mutex held, so it must not call set() again.
  void set(const std::function<void(settings::AppSettings&)>& change) {
    std::lock_guard lock(settings_mutex);
    change(settings);
  }
  // Updates the entries in the settings as well as the compiled rules, because the pipeline gets
  // these through two separate callbacks.
  void use_dictionary(std::vector<settings::DictionaryEntry> entries) {
    set([&](settings::AppSettings& s) { s.dictionary = entries; });
    dictionary_rules =
        std::make_shared<const text::TextRules>(text::dictionary::build_dictionary(entries).value());
  }

  // Records `seconds` of a tone whose peak is `peak`, then finishes the capture.
  core::Status record(double seconds, float peak,
                      pipeline::CaptureMode mode = pipeline::CaptureMode::Dictation) {
    // The second argument is true for dictation and false for the other modes.
    core::Status begun = pipeline->begin_capture(mode, mode == pipeline::CaptureMode::Dictation);
    if (!begun) return begun;
    // Reports a begin that succeeded without recording as an error, before any samples are
    // delivered.
    if (!pipeline->is_recording()) return core::Error("not recording after begin");
    std::vector<float> samples(static_cast<size_t>(seconds * 16000), 0.0f);
    // One sample in 40 is non-zero, with alternating sign. record(2.0, 0.5) makes 32000 samples
    // with 800 pulses: 0.5 at index 0, -0.5 at 40, 0.5 at 80. The peak is thus exact while most
    // samples are silent.
    for (size_t i = 0; i < samples.size(); i += 40) samples[i] = (i / 40) % 2 == 0 ? peak : -peak;
    host->last_stream()->deliver_f32(samples);
    // Advanced before the capture is finished, so elapsed time and the number of samples describe
    // the same length.
    clock.advance(std::chrono::duration_cast<core::Clock::Duration>(std::chrono::duration<double>(seconds)));
    return pipeline->finish_capture();
  }

  // Runs every queued job on this thread, as the worker would.
  int run_jobs() {
    int ran = 0;
    for (;;) {
      // Does not wait: the loop ends as soon as nothing can be received, whether the queue is
      // empty or closed.
      auto next = jobs->try_recv();
      if (!next) return ran;
      pipeline::run_job_guarded(pipeline->job_services(), std::move(next).value());
      ++ran;
    }
  }

  // Hands out the next job without running it, or nothing when none is queued, so a test can
  // inspect it or run it later.
  std::optional<pipeline::CaptureJob> take_job() {
    auto next = jobs->try_recv();
    if (!next) return std::nullopt;
    return std::move(next).value();
  }

  // Entries of all kinds, at most 100. It reads the store directly, so it works even while
  // history_open is false.
  std::vector<history::HistoryEntry> rows() {
    auto found = history::search(*store, std::nullopt, 100, std::nullopt);
    EXPECT_TRUE(found.ok());
    return found.ok() ? *found : std::vector<history::HistoryEntry>{};
  }
  std::vector<std::string> statuses() const { return statuses_of(*sink); }
  std::vector<nlohmann::json> results() const { return events_named(*sink, pipeline::kResultEvent); }
  // Counts since the start of the test, so a loop has to compare before and after.
  size_t history_events() const { return events_named(*sink, "history://changed").size(); }

  TempDir home;
  // Declared after home because its initialiser reads that path, and destroyed before the folder
  // goes.
  ScopedEnv env{"MURMELO_HOME", home.path().string()};
  LogCapture logs;
  core::FakeClock clock;
  std::shared_ptr<platform::FakeAudioHost> host = std::make_shared<platform::FakeAudioHost>();
  std::shared_ptr<history::HistoryStore> store;
  // When false, the pipeline is given a null store although the real one stays open.
  bool history_open = true;
  std::mutex settings_mutex;
  settings::AppSettings settings = settings::AppSettings::defaults();
  std::shared_ptr<const text::TextRules> dictionary_rules = std::make_shared<const text::TextRules>();
  std::shared_ptr<const text::TextRules> snippet_rules = std::make_shared<const text::TextRules>();
  std::shared_ptr<RecordingEventSink> sink = std::make_shared<RecordingEventSink>();
  std::shared_ptr<FakeFocus> focus = std::make_shared<FakeFocus>();
  std::shared_ptr<FakeInjector> injector = std::make_shared<FakeInjector>();
  std::shared_ptr<FakeGrabber> grabber = std::make_shared<FakeGrabber>();
  std::shared_ptr<FakeLlmServer> llm_server = std::make_shared<FakeLlmServer>();
  std::shared_ptr<ScriptedLlm> llm = std::make_shared<ScriptedLlm>();
  std::atomic<int> cues{0};
  std::atomic<int> toggle_clears{0};
  // Null until build() has run, like the pipeline below.
  std::shared_ptr<ScriptedEngine> engine;
  std::shared_ptr<pipeline::Pipeline> pipeline;
  std::optional<pipeline::JobReceiver> jobs;
  bool take_jobs = true;  // false: the receiver stays in the pipeline for the worker thread
  // Last, so it goes first: its threads (a stream watcher among them) are joined before the clock goes.
  core::BlockingPool pool{64, std::chrono::seconds(10), core::Clock::real(), "test-blocking"};
};

}  // namespace murmelo::testing
