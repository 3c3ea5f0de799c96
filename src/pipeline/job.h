// One finished capture on its way to the capture worker, the statuses and events a job reports, the log
// targets of the pipeline's parts, and the services a job runs on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "asr/backend.h"
#include "core/cancel.h"
#include "core/channel.h"
#include "core/clock.h"
#include "core/event_sink.h"
#include "core/pool.h"
#include "hotkeys/focused_app.h"
#include "hotkeys/hotkey_host.h"
#include "llm/backend_choice.h"
#include "pipeline/ports.h"
#include "settings/settings.h"
#include "text/text_rule.h"

namespace murmelo::history {
class HistoryStore;
}

namespace murmelo::pipeline {

inline constexpr char kPipelineEventsTarget[] = "murmelo_lib::services::pipeline_events";
inline constexpr char kCaptureJobTarget[] = "murmelo_lib::services::capture_job";
inline constexpr char kPipelineEditTarget[] = "murmelo_lib::services::pipeline_edit";
inline constexpr char kTimingTarget[] = "mlo-timing";

inline constexpr char kStatusEvent[] = "pipeline://status";
inline constexpr char kResultEvent[] = "pipeline://result";
inline constexpr char kPausedEvent[] = "pipeline://paused";
// The speech engine began or finished loading its model: {"loading": bool, "model": engine name}.
inline constexpr char kModelLoadingEvent[] = "asr://model-loading";
// A dictation took the microphone from a running microphone test, which has ended (empty payload).
inline constexpr char kMicTestEndedEvent[] = "pipeline://mic-test-ended";

// The capture modes are the ones the hotkey actions name.
using CaptureMode = hotkeys::HotkeyPipeline::CaptureMode;

enum class PipelineStatus : uint8_t { Idle = 0, Listening, Processing, Injecting, Speaking, Error };

// "idle", "listening", "processing", "injecting", "speaking", "error".
std::string_view pipeline_status_name(PipelineStatus status);

// One finished capture on its way to the capture worker.
struct CaptureJob {
  CaptureMode mode = CaptureMode::Dictation;
  uint64_t generation = 0;
  std::shared_ptr<core::CancelFlag> cancel_flag = std::make_shared<core::CancelFlag>();
  std::vector<float> samples;  // mono, at `sample_rate`
  uint32_t sample_rate = 0;
  std::filesystem::path wav_path;
  std::optional<std::string> wav_trouble;
  float duration_s = 0.0f;              // 0 when no start instant was recorded
  std::optional<uint64_t> duration_ms;  // absent when no start instant was recorded
  float peak = 0.0f;
  std::optional<hotkeys::FocusedApp> focused_app;
  std::optional<settings::PerAppMode> per_app_mode;
  std::optional<std::string> selection;
  std::optional<int64_t> pending_row;
  core::Clock::Instant queued_at{};
};

using JobSender = core::Sender<CaptureJob>;
using JobReceiver = core::Receiver<CaptureJob>;

// What only the pipeline that queued a job can answer or send: the settings and history store of now, and
// the job's statuses and events. The pipeline implements it.
class JobHost {
 public:
  virtual settings::AppSettings settings() const = 0;
  // The history store when history.db is open.
  virtual std::shared_ptr<history::HistoryStore> history_store() const = 0;
  // The status of the job of `generation`: sent only while no newer capture has started.
  virtual void set_status_if_current(uint64_t generation, PipelineStatus status,
                                     std::optional<std::string> message) = 0;
  virtual void emit_result(const std::string& text, const std::optional<std::string>& raw) = 0;
  // "history://changed" to every window.
  virtual void emit_history_changed() = 0;

 protected:
  ~JobHost() = default;
};

using TextRulesSource = std::function<std::shared_ptr<const text::TextRules>()>;

// Everything a capture job reaches while it runs, built by the pipeline; valid while the pipeline lives.
// A null port means the facility is not there, an empty rules source gives no rules.
struct JobServices {
  JobHost& host;
  asr::AsrEngineSlots& asr;  // today's engine, and the fallback the recognition ladder may ask for
  const llm::LlmBackendSlot& llm;
  const TextRulesSource& dictionary_rules;
  const TextRulesSource& snippet_rules;
  std::shared_ptr<core::EventSink> events;  // the Edit Mode rewrite streams its chunks here
  platform::FocusedWindowSource* focus;
  Injector* injector;
  LlmServerProbe* llm_server;
  core::BlockingPool& blocking;  // history writes
  core::Clock& clock;
};

}  // namespace murmelo::pipeline
