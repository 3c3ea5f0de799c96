/*
 * Thins out a stream of level readings for the sink. Each reading is folded into a running
 * maximum, which is emitted and cleared once the interval has passed. No timer runs: a held
 * maximum waits for the next reading, and one still held when the channel ends is not sent.
 */
#include "audio/level_forwarder.h"

#include <charconv>
#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "core/float_text.h"
#include "core/log.h"

namespace murmelo::audio {
namespace {

constexpr std::string_view kLogTarget = "murmelo_lib::services::forwarders";

// The reading as the JSON number its 32-bit value prints as (0.70710677, not 0.7071067690849304).
double json_number(float value) {
  const std::string text = core::shortest_text(value, core::FloatLayout{-7, 16, false});
  // Preset because `from_chars` leaves its output unchanged when it fails.
  double out = value;
  std::from_chars(text.data(), text.data() + text.size(), out);
  return out;
}

}  // namespace

void forward_audio_levels(std::shared_ptr<core::EventSink> sink, LevelReceiver levels, core::Clock& clock) {
  // Set one interval back so that the first reading passes the check below.
  core::Clock::Instant last_emit = clock.now() - kAudioLevelInterval;
  AudioLevel window;
  while (std::optional<AudioLevel> item = levels.recv()) {
    // fmax keeps the number when one side is NaN.
    window.level = std::fmax(window.level, item->level);
    window.peak = std::fmax(window.peak, item->peak);
    const core::Clock::Instant now = clock.now();
    if (now - last_emit < kAudioLevelInterval) continue;
    // Set before the emit, so a failed one also uses up the interval and its maximum is not sent
    // again.
    last_emit = now;
    if (auto sent = sink->emit(kAudioLevelEvent, nlohmann::ordered_json{{"level", json_number(window.level)},
                                                                        {"peak", json_number(window.peak)}});
        !sent) {
      core::log::trace(kLogTarget, "level emit failed: " + sent.error().to_string());
    }
    window = AudioLevel{};
  }
}

}  // namespace murmelo::audio
