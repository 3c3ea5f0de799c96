// Reading aloud: the one entry that starts an utterance (`speak`) and the one that silences it
// (`stop_speech`), the speak task that starts one utterance, the watchdog that returns the status to idle
// when it is over, and the start-up warm-up. Speech is not queued: every accepted text replaces the
// utterance in progress.
//
// The dictation pipeline owns the speak state and implements SpeakHost: the status channel, its recording
// flag and the speaking flag the keyboard hook reads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/cancel.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/pool.h"
#include "settings/settings.h"
#include "tts/engine.h"

namespace murmelo::tts {

// The statuses read-aloud sends on the pipeline's status channel.
enum class SpeakStatus { Idle = 1, Speaking, Error };

// "idle", "speaking", "error": the status names of the pipeline's status event.
std::string_view speak_status_name(SpeakStatus status);

inline constexpr char kNoVoiceMessage[] =
    "I don't have my voice yet — grab the voice files in Settings → Voice.";
inline constexpr char kTtsUnavailable[] = "TTS unavailable";

inline constexpr auto kMonitorPoll = std::chrono::milliseconds(120);

// What read-aloud needs of the pipeline that owns it.
class SpeakHost {
 public:
  virtual ~SpeakHost() = default;
  // Sends the status with an optional message on the pipeline's status channel.
  virtual void send_status(SpeakStatus status, std::optional<std::string> message) = 0;
  // True while a capture records; the capture then owns the status.
  virtual bool capture_recording() const = 0;
  // The process-wide speaking flag the keyboard hook reads: true while an utterance plays, also under a
  // recording capture's status.
  virtual void set_speaking(bool speaking) = 0;
  // A copy of the current settings.
  virtual settings::AppSettings settings() const = 0;
};

// One utterance as the watchdog sees it.
struct UtteranceHandle {
  core::CancelFlag stop;
  FinishedFlag finished;
  uint64_t generation = 0;
  float ceiling_seconds = 0.0f;  // how long the watchdog waits for the end
};

// The longest an utterance of `text_bytes` bytes may take: min(max(L / 12, 10), 600) × 2 + 10 seconds,
// in f32.
float ceiling_seconds(size_t text_bytes);

// `TtsVolume` and `TtsPace` as an utterance uses them: non-finite → 1.0, else clamped to 0..1 and 0.5..2.
float effective_volume(float volume);
float effective_pace(float pace);

class SpeakService {
 public:
  // `host` must stay valid while the service or any of its watchdogs lives. Watchdogs and synthesis runs
  // go on `pool`; every wait goes through `clock`.
  explicit SpeakService(std::shared_ptr<SpeakHost> host, core::Clock& clock = core::Clock::real(),
                        core::BlockingPool& pool = core::runtime::blocking());

  SpeakHost& host() const { return *host_; }
  core::Clock& clock() const { return clock_; }
  core::BlockingPool& pool() const { return pool_; }

  // The engine slot: filled at start-up when the bundle is present, replaced whole after a voice download.
  std::shared_ptr<TtsEngine> engine() const;
  void set_engine(std::shared_ptr<TtsEngine> engine);

  // The utterance counter: advanced by every utterance and every stop.
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  uint64_t advance_generation() { return generation_.fetch_add(1, std::memory_order_acq_rel) + 1; }

  // Silences speech: stops the engine's playback, advances the generation and, unless a capture records,
  // clears the speaking flag and sends idle (even when nothing played). Never fails.
  void stop_speech();

  // The cancel command's part: stops the playback without advancing the generation or sending a status.
  void stop_playback();

 private:
  const std::shared_ptr<SpeakHost> host_;
  core::Clock& clock_;
  core::BlockingPool& pool_;
  mutable std::shared_mutex engine_mutex_;
  std::shared_ptr<TtsEngine> engine_;
  std::atomic<uint64_t> generation_{0};
};

// Reads `text` aloud, replacing any utterance in progress; returns once the utterance has started. A blank
// text succeeds and changes nothing. Failures have already sent their status.
core::Status speak(const std::shared_ptr<SpeakService>& service, std::string_view text);

// Starts one utterance (the work of `speak` before the watchdog).
core::Result<UtteranceHandle> speak_task(SpeakService& service, std::string_view text);

// Waits for the utterance's end, stop or ceiling (past which its playback is stopped), then lowers the
// speaking flag and sends idle, unless a newer utterance owns both; a recording capture owns the status.
void speak_monitor(const std::shared_ptr<SpeakService>& service, const UtteranceHandle& handle);

// The start-up warm-up: loads the model set and the voice for the first language so the first utterance
// finds them ready. The caller warms the speech-recognition engine first.
void warm_tts(SpeakService& service);

}  // namespace murmelo::tts
