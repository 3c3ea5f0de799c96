// One finished capture on its way to the capture worker, the statuses and events a job reports, and the
// log targets of the pipeline's parts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.h"
#include "core/channel.h"
#include "core/clock.h"
#include "hotkeys/focused_app.h"
#include "hotkeys/hotkey_host.h"
#include "settings/settings.h"

namespace murmelo {

inline constexpr char kPipelineEventsTarget[] = "murmelo_lib::services::pipeline_events";
inline constexpr char kCaptureJobTarget[] = "murmelo_lib::services::capture_job";
inline constexpr char kPipelineEditTarget[] = "murmelo_lib::services::pipeline_edit";
inline constexpr char kTimingTarget[] = "mlo-timing";

inline constexpr char kStatusEvent[] = "pipeline://status";
inline constexpr char kResultEvent[] = "pipeline://result";
inline constexpr char kPausedEvent[] = "pipeline://paused";

// The capture modes are the ones the hotkey actions name.
using CaptureMode = HotkeyPipeline::CaptureMode;

enum class PipelineStatus : uint8_t { Idle = 0, Listening, Processing, Injecting, Speaking, Error };

// "idle", "listening", "processing", "injecting", "speaking", "error".
std::string_view pipeline_status_name(PipelineStatus status);

// One finished capture on its way to the capture worker.
struct CaptureJob {
  CaptureMode mode = CaptureMode::Dictation;
  uint64_t generation = 0;
  std::shared_ptr<CancelFlag> cancel_flag = std::make_shared<CancelFlag>();
  std::vector<float> samples;  // mono, at `sample_rate`
  uint32_t sample_rate = 0;
  std::filesystem::path wav_path;
  std::optional<std::string> wav_trouble;
  float duration_s = 0.0f;              // 0 when no start instant was recorded
  std::optional<uint64_t> duration_ms;  // absent when no start instant was recorded
  float peak = 0.0f;
  std::optional<FocusedApp> focused_app;
  std::optional<PerAppMode> per_app_mode;
  std::optional<std::string> selection;
  std::optional<int64_t> pending_row;
  Clock::Instant queued_at{};
};

using JobSender = Sender<CaptureJob>;
using JobReceiver = Receiver<CaptureJob>;

}  // namespace murmelo
