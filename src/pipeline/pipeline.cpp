/*
 * Runs one voice capture at a time from hotkey press to queued job. `begin_capture` claims the
 * slot `capture_`, gathers context and opens the microphone; `finish_capture` or the stream
 * watcher takes the slot, stops the recorder and sends a `CaptureJob` to the worker thread, which
 * reports back through the `JobHost` methods. Hotkey calls, the watcher, `cancel` and the worker
 * may overlap, so the slot changes only under `capture_mutex_`, and slow calls run outside it.
 * Each capture has a generation number, and clean-up or job statuses with an older number are
 * dropped.
 */
#include "pipeline/pipeline.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "core/log.h"
#include "core/unicode.h"
#include "history/history.h"
#include "hotkeys/hook_state.h"
#include "hotkeys/injection.h"
#include "pipeline/capture_job.h"
#include "tts/speak.h"

namespace murmelo::pipeline {
namespace {

// How often the watcher looks at the recorder, so a lost device is noticed roughly a quarter of a
// second after it fails.
constexpr std::chrono::milliseconds kStreamWatchInterval{250};
// Shorter dictations get no history row before they are queued: 0.3 s is skipped, 0.5 s gets one.
constexpr float kPendingRowMinSeconds = 0.4f;

constexpr char kHighlightFirst[] = "Highlight some text first, then hold the Edit hotkey.";
constexpr char kNoSelectionCaptured[] = "no selection captured";
constexpr char kMicDisconnected[] = "Your microphone disconnected — I kept what I heard.";
constexpr char kHandOffFailedSaved[] =
    "Something went wrong handing off the recording — it's saved in History.";
constexpr char kHandOffFailed[] = "Something went wrong handing off the recording.";

// The payload carries both keys even without a message, in which case `message` is null. A failed
// emit is only logged, so a status that cannot be delivered never stops a capture.
void emit_pipeline_status(core::EventSink* sink, PipelineStatus status, std::optional<std::string> message) {
  if (sink == nullptr) return;
  nlohmann::ordered_json payload = {{"status", pipeline_status_name(status)}, {"message", nullptr}};
  if (message) payload["message"] = std::move(*message);
  if (core::Status sent = sink->emit(kStatusEvent, payload); !sent) {
    core::log::warn(kPipelineEventsTarget, fmt::format("status emit failed: {}", sent.error().to_string()));
  }
}

// Largest absolute sample, with NaN left out: {0.2, -0.7, NaN} gives 0.7, and an empty capture
// gives 0.
float peak_of(const std::vector<float>& samples) {
  float peak = 0.0f;
  for (float s : samples) {
    if (!std::isnan(s)) peak = std::max(peak, std::fabs(s));
  }
  return peak;
}

// Tells the windows that the speech model loads or has loaded, so neither says "ready" meanwhile.
asr::ModelLoadListener model_load_announcer(std::shared_ptr<core::EventSink> sink) {
  if (!sink) return {};
  // The listener owns a share of the sink, so it stays usable however long the engine slots keep
  // it.
  return [sink = std::move(sink)](bool loading, std::string_view engine_name) {
    const nlohmann::ordered_json payload = {{"loading", loading}, {"model", engine_name}};
    if (core::Status sent = sink->emit(kModelLoadingEvent, payload); !sent) {
      core::log::warn(kPipelineEventsTarget,
                      fmt::format("model loading emit failed: {}", sent.error().to_string()));
    }
  };
}

PipelineServices services_with(settings::SettingsReader settings) {
  PipelineServices services;
  services.settings = std::move(settings);
  return services;
}

}  // namespace

// Returns a copy, because callers match against a settings snapshot that may be gone while the
// capture still needs the mode.
std::optional<settings::PerAppMode> match_per_app_mode(const std::vector<settings::PerAppMode>& modes,
                                                       const hotkeys::FocusedApp& app) {
  const std::optional<size_t> found = settings::find_per_app_mode(modes, app.exe_name, app.class_name);
  if (!found) return std::nullopt;
  return modes[*found];
}

// Member order matters here: `services_` is declared before `blocking_` and `asr_`, whose
// initialisers read the member and not the moved-from parameter. An empty settings reader is
// replaced by one giving defaults, and a null language model by `NoopBackend`, so neither slot
// starts out empty. `recorder` must not be null, since the body uses it at once.
Pipeline::Pipeline(std::shared_ptr<audio::AudioRecorder> recorder, asr::AsrBackendHandle primary_engine,
                   llm::LlmBackendHandle llm, PipelineServices services, core::Clock& clock)
    : recorder_(std::move(recorder)),
      services_(std::move(services)),
      blocking_(services_.blocking != nullptr ? *services_.blocking : core::runtime::blocking()),
      clock_(clock),
      asr_(services_.settings ? services_.settings
                              : settings::SettingsReader([] { return settings::AppSettings::defaults(); }),
           std::move(primary_engine), clock, blocking_, model_load_announcer(services_.events)),
      llm_(llm ? std::move(llm) : std::make_shared<llm::NoopBackend>()) {
  auto [level_tx, level_rx] = core::make_bounded<audio::AudioLevel>(audio::kLevelChannelCapacity);
  recorder_->set_level_sender(std::move(level_tx));
  level_rx_ = std::move(level_rx);
  auto [job_tx, job_rx] = core::make_unbounded<CaptureJob>();
  job_sender_ = std::move(job_tx);
  job_rx_.emplace(std::move(job_rx));
}

Pipeline::Pipeline(std::shared_ptr<audio::AudioRecorder> recorder, settings::SettingsReader settings,
                   asr::AsrBackendHandle primary_engine, core::Clock& clock)
    : Pipeline(std::move(recorder), std::move(primary_engine), nullptr, services_with(std::move(settings)),
               clock) {}

Pipeline::~Pipeline() = default;

audio::LevelReceiver Pipeline::take_level_receiver() {
  std::lock_guard lock(level_rx_mutex_);
  return std::exchange(level_rx_, audio::LevelReceiver());
}

// The exchange leaves nullopt behind, which is how `start_capture_worker` recognises a second
// start.
std::optional<JobReceiver> Pipeline::take_job_receiver() {
  std::lock_guard lock(job_rx_mutex_);
  return std::exchange(job_rx_, std::nullopt);
}

void Pipeline::close_job_channel() { job_sender_.close(); }

std::shared_ptr<tts::SpeakService> Pipeline::speech() const {
  std::shared_lock lock(speech_mutex_);
  return speech_;
}

void Pipeline::set_speech(std::shared_ptr<tts::SpeakService> speech) {
  std::unique_lock lock(speech_mutex_);
  // Swapping leaves the previous service in the parameter, which is destroyed after the lock; its
  // last reference is therefore never released while `speech_mutex_` is held.
  speech_.swap(speech);
}

std::shared_ptr<hotkeys::HotkeySlot> Pipeline::hotkeys() const {
  std::lock_guard lock(hotkeys_mutex_);
  return hotkeys_;
}

// `make` runs with `hotkeys_mutex_` held, and that mutex is not recursive, so `make` must not call
// `hotkeys()` or this method.
std::shared_ptr<hotkeys::HotkeySlot> Pipeline::hotkeys_or_make(
    const std::function<std::shared_ptr<hotkeys::HotkeySlot>()>& make) {
  std::lock_guard lock(hotkeys_mutex_);
  if (!hotkeys_) hotkeys_ = make();
  return hotkeys_;
}

settings::AppSettings Pipeline::settings() const {
  return services_.settings ? services_.settings() : settings::AppSettings::defaults();
}

std::shared_ptr<history::HistoryStore> Pipeline::history_store() const {
  return services_.history ? services_.history() : nullptr;
}

// Every status sent this way also sets the shared speaking flag: `Speaking` raises it and any
// other status lowers it. `play_capture_cue` reads that flag.
void Pipeline::set_status(PipelineStatus status, std::optional<std::string> message) {
  hotkeys::tts_speaking_flag().store(status == PipelineStatus::Speaking);
  emit_pipeline_status(services_.events.get(), status, std::move(message));
}

// Unlike `set_status`, this leaves the speaking flag alone, so a job's progress does not mark a
// running read-aloud as over. A job of generation 4 goes quiet as soon as capture 5 has been
// claimed.
void Pipeline::set_status_if_current(uint64_t generation, PipelineStatus status,
                                     std::optional<std::string> message) {
  if (generation != generation_.load()) return;
  emit_pipeline_status(services_.events.get(), status, std::move(message));
}

void Pipeline::emit_result(const std::string& text, const std::optional<std::string>& raw) {
  if (!services_.events) return;
  nlohmann::ordered_json payload = {{"text", text}, {"raw", nullptr}};
  // `raw` stays null when it equals the final text, so a non-null value means the text was changed
  // after recognition.
  if (raw && *raw != text) payload["raw"] = *raw;
  if (core::Status sent = services_.events->emit(kResultEvent, payload); !sent) {
    core::log::warn(kPipelineEventsTarget, fmt::format("result emit failed: {}", sent.error().to_string()));
  }
}

void Pipeline::emit_history_changed() {
  if (services_.events) history::emit_history_changed(*services_.events);
}

// Most members are references or raw pointers into this pipeline, so whoever holds the result must
// keep the pipeline alive; the worker thread does so with its own shared pointer.
JobServices Pipeline::job_services() {
  return JobServices{.host = *this,
                     .asr = asr_,
                     .llm = llm_,
                     .dictionary_rules = services_.dictionary_rules,
                     .snippet_rules = services_.snippet_rules,
                     .events = services_.events,
                     .focus = services_.focus.get(),
                     .injector = services_.injector.get(),
                     .llm_server = services_.llm_server.get(),
                     .blocking = blocking_,
                     .clock = clock_};
}

// The flag is kept twice, here for `is_paused` and in the hotkey code, so both must be changed
// through this call to stay in step.
void Pipeline::set_paused(bool paused) {
  paused_.store(paused);
  hotkeys::set_pipeline_paused(paused);
  if (services_.events) (void)services_.events->emit(kPausedEvent, nlohmann::json{{"paused", paused}});
}

CaptureMode Pipeline::inflight_mode() const {
  std::lock_guard lock(capture_mutex_);
  return capture_ ? capture_->inflight_mode : CaptureMode::Dictation;
}

// The service's function replaces the hook's own clearing; the two are never both run.
void Pipeline::clear_toggle() {
  if (services_.clear_engaged_toggle) {
    services_.clear_engaged_toggle();
  } else {
    hotkeys::clear_engaged_toggle();
  }
}

std::optional<Pipeline::CaptureInFlight> Pipeline::take_capture(std::optional<uint64_t> only_generation,
                                                                uint64_t* newest) {
  std::optional<CaptureInFlight> taken;
  {
    std::lock_guard lock(capture_mutex_);
    // Read before the slot is examined, so the caller gets the number even when nothing is taken.
    // `begin_capture` advances the counter under this same lock, so the number and the slot's
    // content belong to the same moment.
    if (newest != nullptr) *newest = generation_.load();
    if (!capture_ || (only_generation && capture_->capture_generation != *only_generation)) {
      return std::nullopt;
    }
    taken = std::exchange(capture_, std::nullopt);
    is_recording_.store(false);
  }
  // The watcher of a capture that has ended wakes at once instead of at its next tick.
  if (taken->watcher_stop) taken->watcher_stop->cancel();
  return taken;
}

// Flags go first, so queued and running jobs see the cancel before the slower recorder and speech
// calls are made.
void Pipeline::cancel() {
  {
    std::lock_guard lock(live_cancels_mutex_);
    for (const auto& weak : live_cancels_) {
      if (auto flag = weak.lock()) flag->cancel();
    }
  }
  uint64_t newest = 0;
  if (std::optional<CaptureInFlight> capture = take_capture(std::nullopt, &newest)) {
    // A capture enters the slot before its flag joins `live_cancels_`, so the loop above can miss
    // a very fresh one. Cancelling through the taken capture closes that gap.
    capture->current_cancel->cancel();
    (void)recorder_->stop_capture(audio::CaptureOwner::Pipeline, capture->capture_generation);
  }
  if (auto speech = this->speech()) {
    speech->stop_playback();
    speech->advance_generation();
  }
  // Playback has stopped whatever happens next; the toggle and the idle status are this cancel's only while
  // no capture has started since the take (that one was not what the user cancelled).
  hotkeys::tts_speaking_flag().store(false);
  // If the take read 7 and capture 8 has been claimed since, this does nothing and 8 keeps its
  // toggle and status.
  settle_capture(newest, true, PipelineStatus::Idle);
}

void Pipeline::abort_capture(uint64_t generation) {
  // A stop that raced the start has taken the capture already; only a capture still ours is dropped here,
  // and a newer capture keeps its toggle and its status.
  (void)take_capture(generation);
  settle_capture(generation, true, PipelineStatus::Idle);
}

void Pipeline::settle_capture(uint64_t generation, bool clear, PipelineStatus status,
                              std::optional<std::string> message) {
  // Compares with the newest capture started, not with the slot, because the slot is usually empty
  // by the time a capture is settled.
  if (generation_.load() != generation) return;
  if (clear) clear_toggle();
  set_status(status, std::move(message));
}

void Pipeline::play_capture_cue(bool stop) {
  if (!services_.play_cue) return;
  const settings::AppSettings settings = this->settings();
  if (!settings.cue_sounds) return;
  if (hotkeys::tts_speaking_flag().load()) return;  // no cue over speech
  // Playing blocks until the cue ends, so it runs on the pool and nobody waits for it. The task
  // owns copies of the function and device name and does not touch the pipeline.
  blocking()
      .spawn([play = services_.play_cue, device = settings.tts_output_device,
              kind = stop ? audio::CueKind::Stop : audio::CueKind::Start] { play(device, kind); })
      .abandon();
}

// Works in stages: claim the slot, gather context without the lock, store the context, open the
// microphone, then start the watcher. A stop may arrive during any unlocked stage, so the slot is
// checked again after the context is gathered and after the device is opened.
core::Status Pipeline::begin_capture(CaptureMode mode, bool with_context) {
  // The claim: the capture's generation, mode and cancel flag go into the slot together, so a stop that
  // arrives from here on takes exactly this capture.
  auto flag = std::make_shared<core::CancelFlag>();
  uint64_t generation = 0;
  {
    std::lock_guard lock(capture_mutex_);
    // A start while another capture is in flight succeeds without doing anything; the running
    // capture is not disturbed.
    if (capture_) return {};
    // `fetch_add` returns the old value, so adding 1 gives this capture's own number. The first
    // capture is 1, and 0 never belongs to one.
    generation = generation_.fetch_add(1) + 1;
    CaptureInFlight claim;
    claim.capture_generation = generation;
    claim.inflight_mode = mode;
    claim.current_cancel = flag;
    capture_ = std::move(claim);
    is_recording_.store(true);
  }
  play_capture_cue(false);
  {
    std::lock_guard lock(live_cancels_mutex_);
    // Jobs hold the owning pointers, so flags of finished jobs expire; dropping them at each start
    // keeps the list from growing.
    std::erase_if(live_cancels_, [](const std::weak_ptr<core::CancelFlag>& weak) { return weak.expired(); });
    live_cancels_.push_back(flag);
  }

  const bool has_focus = services_.focus != nullptr;
  // Read before any selection is captured, so the mode and the later window comparison refer to
  // the window the user started in.
  const hotkeys::FocusedApp app = read_focus();
  const settings::AppSettings settings = this->settings();
  std::optional<settings::PerAppMode> per_app = match_per_app_mode(settings.per_app_modes, app);
  if (per_app) {
    core::log::info(asr::kPipelineLogTarget,
                    fmt::format("activating per-app mode '{}' for {}", per_app->name, app.exe_name));
  }

  std::optional<std::string> selection;
  hotkeys::TextGrabber* grabber = services_.selection.get();
  // An edit needs a real selection and never falls back to the clipboard; without one the start
  // fails further down.
  if (mode == CaptureMode::EditInstruction) {
    if (grabber != nullptr) selection = grabber->capture_selection();
  } else if (mode == CaptureMode::Dictation && with_context && grabber != nullptr) {
    // For dictation the selection is captured only when the matched per-app mode asks for it.
    if (per_app && per_app->capture_selection) {
      selection = grabber->capture_selection();
      // If another window came to the front meanwhile, the text may belong to that one. It is
      // dropped, and the clipboard is tried next.
      if (read_focus().hwnd != app.hwnd) {
        core::log::warn(asr::kPipelineLogTarget, "focus shifted during selection capture; discarding");
        selection.reset();
      }
    }
    if (!selection) {
      if (std::optional<std::string> clip = grabber->read_clipboard_text()) {
        const std::optional<std::string> own =
            services_.injector ? services_.injector->last_clipboard_write() : std::nullopt;
        // Clipboard text equal to the injector's own last write is ignored, so an earlier result
        // is not fed back as context. With a last write of "hello", a clipboard of "hello" gives
        // nothing, while "hello there" is used.
        if (!own || *own != *clip) selection = std::move(clip);
      }
    }
  }

  // The context joins the claim only while the claim is still this capture's.
  enum class Outcome : uint8_t { Stored = 1, Raced, NoSelection };
  Outcome outcome = Outcome::Stored;
  {
    std::lock_guard lock(capture_mutex_);
    if (!capture_ || capture_->capture_generation != generation) {
      outcome = Outcome::Raced;
    } else if (mode == CaptureMode::EditInstruction && !selection) {
      outcome = Outcome::NoSelection;
      // Emptied directly under the lock already held; no watcher exists yet, so there is none to
      // wake as `take_capture` would.
      capture_.reset();
      is_recording_.store(false);
    } else {
      // Without a focus source `app` is just an empty record, so absence is stored instead of a
      // window with no name.
      capture_->focused_app = has_focus ? std::optional<hotkeys::FocusedApp>(app) : std::nullopt;
      capture_->per_app_mode = std::move(per_app);
      capture_->selection = std::move(selection);
      // The clock starts before the device opens, so the duration includes the opening time. A
      // stop that takes the capture before this point finds no start instant, and its job has
      // duration 0.
      capture_->capture_started_at = clock_.now();
    }
  }
  if (outcome == Outcome::Raced) {
    core::log::info(asr::kPipelineLogTarget, "begin_capture: a stop raced the selection snapshot — aborting");
    abort_capture(generation);
    return {};
  }
  if (outcome == Outcome::NoSelection) {
    // The window gets the instruction for the user, while the caller gets the short error text.
    settle_capture(generation, true, PipelineStatus::Error, kHighlightFirst);
    return core::Error(kNoSelectionCaptured);
  }

  // A microphone test left running would keep every dictation off the device: the dictation wins.
  if (recorder_->capture_owner() == audio::CaptureOwner::MicTest) {
    core::log::info(asr::kPipelineLogTarget, "begin_capture: stopping the microphone test to record");
    // The page's test row learns it is over only from here.
    if (recorder_->stop_capture(audio::CaptureOwner::MicTest) && services_.events) {
      (void)services_.events->emit(kMicTestEndedEvent, nlohmann::ordered_json::object());
    }
  }
  if (core::Status started =
          recorder_->start_wav_capture(settings.audio_device, audio::CaptureOwner::Pipeline, generation);
      !started) {
    const std::string why = started.error().to_string();
    core::log::warn(asr::kPipelineLogTarget, fmt::format("audio start failed: {}", why));
    // A capture that a stop has taken meanwhile is that stop's to report.
    if (take_capture(generation)) {
      settle_capture(generation, true, PipelineStatus::Error, fmt::format("microphone unavailable: {}", why));
    }
    return started;
  }

  // Null when the pipeline is not owned by a shared pointer; the capture then runs without a
  // stream watcher.
  std::shared_ptr<Pipeline> self = weak_from_this().lock();
  auto stop = std::make_shared<core::CancelFlag>();
  bool still_ours = false;
  {
    std::lock_guard lock(capture_mutex_);
    still_ours = capture_ && capture_->capture_generation == generation;
    // Stored before the watcher is launched, so a stop arriving between the two still reaches it.
    if (still_ours && self) capture_->watcher_stop = stop;
  }
  if (!still_ours) {
    core::log::info(asr::kPipelineLogTarget, "begin_capture: a stop raced the device open — closing it");
    // Only this start's own stream: a newer capture may be recording by now.
    (void)recorder_->stop_capture(audio::CaptureOwner::Pipeline, generation);
    abort_capture(generation);
    return {};
  }
  // The task's shared pointer keeps the pipeline alive until the watcher returns.
  if (self) {
    blocking()
        .spawn([self = std::move(self), generation, stop] { self->watch_audio_stream(generation, *stop); })
        .abandon();
  }
  core::log::info(asr::kPipelineLogTarget,
                  fmt::format("pipeline started — mode {}, listening", hotkeys::capture_mode_name(mode)));
  set_status(PipelineStatus::Listening);
  return {};
}

void Pipeline::watch_audio_stream(uint64_t generation, const core::CancelFlag& stop) {
  for (;;) {
    // A capture that ends wakes the watcher at once instead of at its next tick.
    if (!clock_.sleep_for(kStreamWatchInterval, &stop)) return;
    {
      std::lock_guard lock(capture_mutex_);
      // Ends the watcher if its capture is gone or replaced, so that it never acts on a newer
      // capture's stream.
      if (!capture_ || capture_->capture_generation != generation) return;
    }
    if (!recorder_->stream_failed()) continue;
    const std::optional<std::string> why = recorder_->stream_error();
    core::log::warn(asr::kPipelineLogTarget,
                    fmt::format("audio stream failed mid-capture ({}) — auto-stopping",
                                why ? fmt::format("\"{}\"", *why) : std::string("none")));
    // Only this watcher's own capture is finished: a newer one keeps recording.
    (void)finish_capture_of(generation);
    // Sent after the finish so that the error replaces its `Processing` status. The toggle is not
    // cleared again because the finish has done that; what was recorded still goes to the worker.
    settle_capture(generation, false, PipelineStatus::Error, kMicDisconnected);
    return;
  }
}

std::optional<int64_t> Pipeline::insert_pending_row(const CaptureJob& job) {
  if (!settings().history_enabled) return std::nullopt;
  std::shared_ptr<history::HistoryStore> store = history_store();
  if (!store) return std::nullopt;
  history::NewHistoryEntry entry;
  entry.audio_path = job.wav_path;
  if (job.focused_app) entry.focused_app_exe = job.focused_app->exe_name;
  if (job.duration_ms) entry.duration_ms = static_cast<int64_t>(*job.duration_ms);
  // Waits for the pool, because the job must carry the row's id before it is queued. Two failures
  // can come back: the outer result when the task itself broke down, the inner one when the insert
  // was refused. Either way the job goes on without a row.
  core::JoinResult<core::Result<int64_t>> outcome =
      blocking().spawn([store, entry = std::move(entry)] { return history::insert(*store, entry); }).wait();
  if (!outcome) {
    core::log::warn(kCaptureJobTarget,
                    fmt::format("pending history insert panicked: {}", outcome.error().to_string()));
    return std::nullopt;
  }
  if (!outcome.value()) {
    core::log::warn(kCaptureJobTarget,
                    fmt::format("pending history insert failed: {}", outcome.value().error().to_string()));
    return std::nullopt;
  }
  emit_history_changed();
  return *outcome.value();
}

core::Status Pipeline::finish_capture() { return finish_capture_of(std::nullopt); }

// Nullopt finishes whatever is in flight; a number finishes only that capture. An empty slot or
// another generation counts as success, so a repeated stop is harmless.
core::Status Pipeline::finish_capture_of(std::optional<uint64_t> generation) {
  // The whole capture leaves the slot at once; a capture started from here on is a new one with its own
  // slot value, whatever this call is still doing with the old one.
  // Every step below acts for this capture alone: a capture started meanwhile keeps its microphone, its
  // toggle and its status.
  std::optional<CaptureInFlight> capture = take_capture(generation);
  if (!capture) return {};
  const uint64_t own = capture->capture_generation;
  play_capture_cue(true);
  // Releases the toggle and shows `Processing` before the recorder is stopped. The later settles
  // in this method therefore pass false for the toggle.
  settle_capture(own, true, PipelineStatus::Processing);

  core::Result<audio::CapturedAudio> audio = recorder_->stop_capture(audio::CaptureOwner::Pipeline, own);
  if (!audio) {
    settle_capture(own, false, PipelineStatus::Error,
                   fmt::format("audio stop: {}", audio.error().to_string()));
    return std::move(audio).error();
  }
  if (audio->write_trouble) {
    core::log::warn(asr::kPipelineLogTarget,
                    fmt::format("wav write trouble during capture: {}", *audio->write_trouble));
  }

  CaptureJob job;
  job.cancel_flag = std::move(capture->current_cancel);
  job.generation = capture->capture_generation;
  job.mode = capture->inflight_mode;
  job.focused_app = std::move(capture->focused_app);
  job.per_app_mode = std::move(capture->per_app_mode);
  job.selection = std::move(capture->selection);
  const std::optional<core::Clock::Instant> started_at = capture->capture_started_at;

  // `cancel` can still reach this capture through `live_cancels_` after it has left the slot, so
  // the flag is checked before a row or a job is made.
  if (job.cancel_flag->is_cancelled()) {
    settle_capture(own, false, PipelineStatus::Idle);
    return {};
  }

  if (started_at) {
    job.duration_s = std::chrono::duration<float>(clock_.now() - *started_at).count();
    // Clamped at 0 before the cast, since a negative count would become a huge unsigned number. A
    // capture of 1.25 s gives 1250 here and 1.25 in `duration_s`.
    job.duration_ms = static_cast<uint64_t>(std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - *started_at).count()));
  }
  // Must come before the next line moves the samples away, or the peak would be 0.
  job.peak = peak_of(audio->samples);
  job.samples = std::move(audio->samples);
  job.sample_rate = audio->rate_hz;
  job.wav_path = std::move(audio->wav_path);
  job.wav_trouble = std::move(audio->write_trouble);

  // Comes after the fields above are filled, because the row copies the recording's path, duration
  // and application from the job.
  if (job.mode == CaptureMode::Dictation && job.duration_s >= kPendingRowMinSeconds) {
    job.pending_row = insert_pending_row(job);
  }
  job.queued_at = clock_.now();

  // Noted now because the send moves the job away, and the failure message depends on it.
  const bool has_row = job.pending_row.has_value();
  core::SendResult<CaptureJob> sent = job_sender_.send(std::move(job));
  if (!sent) {
    // A refused send hands the job back, which gives access to its recording for clean-up.
    CaptureJob dropped = std::move(sent).value();
    discard_recording_without_row(dropped);
    settle_capture(own, false, PipelineStatus::Error, has_row ? kHandOffFailedSaved : kHandOffFailed);
  }
  return {};
}

void Pipeline::discard_recording_without_row(const CaptureJob& job) {
  // The file stays if a history row refers to it or history is on; only with history off and no
  // row is it removed.
  if (job.pending_row || job.wav_path.empty() || settings().history_enabled) return;
  std::error_code ec;
  // The error-code form does not throw, and a file that is already gone does not count as an
  // error.
  std::filesystem::remove(job.wav_path, ec);
  if (ec) core::log::debug(kCaptureJobTarget, fmt::format("recording cleanup failed: {}", ec.message()));
}

hotkeys::FocusedApp Pipeline::read_focus() const {
  return services_.focus ? hotkeys::read_focused_app(*services_.focus) : hotkeys::FocusedApp{};
}

core::Status Pipeline::speak(const std::string& text) {
  // Blank text succeeds before the service is looked up, so it raises no error even when speech is
  // unavailable.
  if (core::unicode::trim(text).empty()) return {};
  std::shared_ptr<tts::SpeakService> speech = this->speech();
  if (!speech) {
    set_status(PipelineStatus::Error, tts::kTtsUnavailable);
    return core::Error(tts::kTtsUnavailable);
  }
  return tts::speak(speech, text);
}

void Pipeline::stop_speech() {
  if (std::shared_ptr<tts::SpeakService> speech = this->speech()) {
    speech->stop_speech();
    return;
  }
  // Without a service there is nothing to stop, only a status to reset. During a recording it is
  // skipped, since idle would overwrite the capture's `Listening`.
  if (!is_recording_.load()) set_status(PipelineStatus::Idle);  // also lowers the speaking flag
}

core::TaskHandle<void> reload_asr_backend(const std::shared_ptr<Pipeline>& pipeline) {
  // The slots share the pipeline's lifetime, so the warm-up task keeps the whole pipeline alive.
  return asr::reload_asr_backend(std::shared_ptr<asr::AsrEngineSlots>(pipeline, &pipeline->asr()));
}

// The receiver leaves the pipeline before the thread is started, so two callers can never both run
// a worker on the same channel.
core::Result<core::NamedThread> start_capture_worker(const std::shared_ptr<Pipeline>& pipeline) {
  std::optional<JobReceiver> jobs = pipeline->take_job_receiver();
  if (!jobs) {
    core::log::warn(asr::kPipelineLogTarget, "capture worker already started");
    return core::Error("capture worker already started");
  }
  // The thread owns a reference to the pipeline, which owns the job sender, so dropping the other
  // references does not end the worker. `close_job_channel` has to be called for its loop to
  // finish and the pipeline to be released.
  return core::NamedThread::start("capture-worker", [jobs = std::move(*jobs), pipeline]() mutable {
    // The worker holds the pipeline until its loop ends.
    const std::shared_ptr<Pipeline> owner = std::move(pipeline);
    capture_worker(std::move(jobs), owner->job_services());
  });
}

}  // namespace murmelo::pipeline
