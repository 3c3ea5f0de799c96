// The start and stop cues: two short faded sine tones, rendered on demand at the player's sample rate.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "platform/audio_host.h"

namespace murmelo {

// Start: 880 Hz then 1108.73 Hz (rising). Stop: the same tones falling.
enum class CueKind { Start, Stop };

// One 0.055 s tone at `frequency` Hz with 6 ms linear fades, amplitude 0.16. A rate of 0 counts as 1 Hz.
std::vector<float> synth_cue_tone(float frequency, uint32_t sample_rate);

// Both tones of the cue back to back, each starting at phase 0.
std::vector<float> render_cue(CueKind kind, uint32_t sample_rate);

inline constexpr char kCuesLogTarget[] = "murmelo_lib::services::cues";
// Both tones and 0.05 s more: 0.16 s as a 32-bit float, in nanoseconds. Fixed, whatever the device.
inline constexpr std::chrono::nanoseconds kCuePause{159'999'996};

// Plays the cue on the output device named `device_name` (the system default when absent, blank or not
// found), rendered at the device's own rate and format, and returns after `kCuePause` on `clock`, releasing
// the stream. Blocks the caller; failures are only logged.
void play_cue(AudioHost& host, Clock& clock, const std::optional<std::string>& device_name, CueKind kind);

}  // namespace murmelo
