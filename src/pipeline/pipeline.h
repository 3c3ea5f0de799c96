// The one pipeline object, shared by reference counting: it owns the application's recorder, the level
// channel between the recorder's captures and the level forwarder, the speech engine with its cached
// fallback, the language-model backend, the capture in flight with its cancel flags and generation, and the
// job channel to the capture worker. Statuses, results and the pause flag reach the windows through it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "asr/backend.h"
#include "audio/cues.h"
#include "audio/recorder.h"
#include "core/cancel.h"
#include "core/channel.h"
#include "core/event_sink.h"
#include "core/pool.h"
#include "core/thread.h"
#include "hotkeys/hotkey_host.h"
#include "llm/backend_choice.h"
#include "llm/llm_backend.h"
#include "pipeline/job.h"
#include "pipeline/ports.h"
#include "platform/focused_window.h"
#include "settings/settings.h"
#include "text/text_rule.h"

namespace murmelo {
namespace history {
class HistoryStore;
}
namespace hotkeys {
class HotkeySlot;
}
namespace tts {
class SpeakService;
}
}  // namespace murmelo

namespace murmelo::pipeline {

// A copy of the mode a capture in `app` uses (settings::find_per_app_mode).
std::optional<settings::PerAppMode> match_per_app_mode(const std::vector<settings::PerAppMode>& modes,
                                                       const hotkeys::FocusedApp& app);

// The services the pipeline reaches through the application. Every member may be left empty: an empty
// reader gives nothing, and a missing port means the facility is not there.
struct PipelineServices {
  settings::SettingsReader settings;
  std::function<std::shared_ptr<history::HistoryStore>()> history;
  std::function<std::shared_ptr<const text::TextRules>()> dictionary_rules;
  std::function<std::shared_ptr<const text::TextRules>()> snippet_rules;
  std::shared_ptr<core::EventSink> events;
  std::shared_ptr<platform::FocusedWindowSource> focus;
  std::shared_ptr<Injector> injector;
  std::shared_ptr<hotkeys::TextGrabber> selection;
  std::shared_ptr<LlmServerProbe> llm_server;
  // Plays a cue and returns when it has played (blocking); empty: cues are not played.
  std::function<void(const std::optional<std::string>& output_device, audio::CueKind kind)> play_cue;
  // Marks no toggle binding engaged; empty: the hook's own state is used.
  std::function<void()> clear_engaged_toggle;
  // Where cues, history writes, the stream watcher and the decodes of the engines the pipeline loads run;
  // null: the application's blocking pool.
  core::BlockingPool* blocking = nullptr;
};

class Pipeline final : public hotkeys::HotkeyPipeline,
                       public asr::AsrFallbackSource,
                       public JobHost,
                       public std::enable_shared_from_this<Pipeline> {
 public:
  // Creates the level channel (capacity 256) and the job channel, and installs the level channel's sending
  // end in `recorder`.
  Pipeline(std::shared_ptr<audio::AudioRecorder> recorder, asr::AsrBackendHandle primary_engine,
           llm::LlmBackendHandle llm, PipelineServices services, core::Clock& clock = core::Clock::real());
  // A pipeline that only records and recognises: no events, history, language model or desktop services.
  Pipeline(std::shared_ptr<audio::AudioRecorder> recorder, settings::SettingsReader settings,
           asr::AsrBackendHandle primary_engine, core::Clock& clock = core::Clock::real());
  ~Pipeline() override;

  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // The application's one recorder, for as long as the pipeline exists.
  const std::shared_ptr<audio::AudioRecorder>& recorder() const { return recorder_; }

  // The receiving ends, each handed out once; later calls get a receiver of no channel.
  audio::LevelReceiver take_level_receiver();
  std::optional<JobReceiver> take_job_receiver();
  // Refuses further jobs; the capture worker finishes what is queued and ends.
  void close_job_channel();

  // The engine slot and the fallback slot.
  asr::AsrEngineSlots& asr() { return asr_; }
  asr::AsrBackendHandle asr_engine() const { return asr_.engine(); }
  std::optional<asr::AsrBackendHandle> prepare_asr_fallback() override { return asr_.prepare_asr_fallback(); }

  // The language-model backend in force; the reload (`llm::reload_llm_backend` on the slot) replaces it in
  // place.
  llm::LlmBackendHandle llm() const { return llm_.get(); }
  llm::LlmBackendSlot& llm_slot() { return llm_; }

  // The read-aloud service; null until the application has installed one.
  std::shared_ptr<tts::SpeakService> speech() const;
  void set_speech(std::shared_ptr<tts::SpeakService> speech);

  // The hotkey service's slot, set once the application has built it.
  std::shared_ptr<hotkeys::HotkeySlot> hotkeys() const;
  // The slot in place, made by `make` (under the slot's lock) when there is none yet: two first arms at
  // once share one slot instead of each starting a service of its own.
  std::shared_ptr<hotkeys::HotkeySlot> hotkeys_or_make(
      const std::function<std::shared_ptr<hotkeys::HotkeySlot>()>& make);

  const PipelineServices& services() const { return services_; }
  core::Clock& clock() const { return clock_; }
  // The pool the services name, or the application's blocking pool.
  core::BlockingPool& blocking() const { return blocking_; }
  settings::AppSettings settings() const override;
  std::shared_ptr<history::HistoryStore> history_store() const override;
  void emit_history_changed() override;
  // What the capture jobs of this pipeline run on.
  JobServices job_services();
  // With history turned off, a job that ends without a history row takes its recording with it.
  void discard_recording_without_row(const CaptureJob& job);

  // The window in front now; an empty record without a focus source.
  hotkeys::FocusedApp read_focus() const;

  // Statuses and events.
  void set_status(PipelineStatus status, std::optional<std::string> message = std::nullopt);
  void set_status_if_current(uint64_t generation, PipelineStatus status,
                             std::optional<std::string> message) override;
  void emit_result(const std::string& text, const std::optional<std::string>& raw) override;
  void set_paused(bool paused);
  // The generation of the newest capture started.
  uint64_t current_generation() const { return generation_.load(); }

  // The hotkey actions' view.
  bool is_paused() const override { return paused_.load(); }
  bool is_recording() const override { return is_recording_.load(); }
  CaptureMode inflight_mode() const override;
  core::Status begin_capture(CaptureMode mode, bool with_context) override;
  core::Status finish_capture() override;
  core::Status speak(const std::string& text) override;
  void stop_speech() override;

  // Abandons everything in flight: the capture being recorded, every queued or running job's result, and
  // the utterance being read; then reports idle. Never fails.
  void cancel();

  // Starts the start or stop cue on the blocking pool when cues are on and nothing is being read aloud.
  void play_capture_cue(bool stop);

 private:
  // The capture in flight, from the claim at the start of `begin_capture` until `finish_capture` or
  // `cancel` takes it. It is one value under one lock: a start builds it, a finish or cancel takes it whole,
  // so a capture started while another is being finished can never lend it its mode, generation or context.
  struct CaptureInFlight {
    uint64_t capture_generation = 0;
    CaptureMode inflight_mode = CaptureMode::Dictation;
    std::shared_ptr<core::CancelFlag> current_cancel;
    // The capture context, filled once the selection has been snapshotted.
    std::optional<hotkeys::FocusedApp> focused_app;
    std::optional<settings::PerAppMode> per_app_mode;
    std::optional<std::string> selection;
    std::optional<core::Clock::Instant> capture_started_at;
    // Ends the stream watcher of this capture.
    std::shared_ptr<core::CancelFlag> watcher_stop;
  };

  // Takes the capture in flight out of the slot (all of it, or nothing when the slot is empty or holds
  // another generation than `only_generation`) and lowers the recording flag with it. `newest`, when
  // given, receives the generation of the newest capture started, read together with the take.
  std::optional<CaptureInFlight> take_capture(std::optional<uint64_t> only_generation = std::nullopt,
                                              uint64_t* newest = nullptr);
  // Ends the capture of `generation`, if it is still the one in flight.
  core::Status finish_capture_of(std::optional<uint64_t> generation);
  // Returns a start that lost its capture to a stop (or never got the microphone) to idle.
  void abort_capture(uint64_t generation);
  // The clean-up of the capture of `generation`: clears the engaged toggle (when asked) and sends the
  // status, only while no newer capture has started; a newer one owns the toggle and the windows' status.
  void settle_capture(uint64_t generation, bool clear, PipelineStatus status,
                      std::optional<std::string> message = std::nullopt);
  void watch_audio_stream(uint64_t generation, const core::CancelFlag& stop);
  void clear_toggle();
  std::optional<int64_t> insert_pending_row(const CaptureJob& job);

  std::shared_ptr<audio::AudioRecorder> recorder_;
  PipelineServices services_;
  core::BlockingPool& blocking_;
  core::Clock& clock_;

  std::mutex level_rx_mutex_;
  audio::LevelReceiver level_rx_;
  JobSender job_sender_;
  std::mutex job_rx_mutex_;
  std::optional<JobReceiver> job_rx_;

  asr::AsrEngineSlots asr_;
  llm::LlmBackendSlot llm_;
  mutable std::shared_mutex speech_mutex_;
  std::shared_ptr<tts::SpeakService> speech_;
  mutable std::mutex hotkeys_mutex_;
  std::shared_ptr<hotkeys::HotkeySlot> hotkeys_;

  // Advanced by every capture started, even one that is aborted later; job statuses are compared with it.
  std::atomic<uint64_t> generation_{0};

  mutable std::mutex capture_mutex_;
  std::optional<CaptureInFlight> capture_;
  // Mirrors whether `capture_` holds a capture; written only under `capture_mutex_`, read without it.
  std::atomic<bool> is_recording_{false};

  std::mutex live_cancels_mutex_;
  std::vector<std::weak_ptr<core::CancelFlag>> live_cancels_;

  std::atomic<bool> paused_{false};
};

// Loads the selected model into the pipeline's engine slot, empties the fallback cache and warms the new
// engine on the task pool; the warm-up keeps the pipeline alive. Dropping the handle changes nothing.
core::TaskHandle<void> reload_asr_backend(const std::shared_ptr<Pipeline>& pipeline);

// Takes the pipeline's job receiver and runs the capture worker on its own thread, which keeps the
// pipeline alive. Fails when the receiver was taken before (logged) or no thread could be started.
core::Result<core::NamedThread> start_capture_worker(const std::shared_ptr<Pipeline>& pipeline);

}  // namespace murmelo::pipeline
