// Playing the start and stop cues on an output device.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "audio/cues.h"
#include "core/clock.h"
#include "platform/audio_host.h"

namespace murmelo::audio {

inline constexpr char kCuesLogTarget[] = "murmelo_lib::services::cues";
// Both tones and 0.05 s more: 0.16 s as a 32-bit float, in nanoseconds. Fixed, whatever the device.
inline constexpr std::chrono::nanoseconds kCuePause{159'999'996};

// Plays the cue on the output device named `device_name` (the system default when absent, blank or not
// found), rendered at the device's own rate and format, and returns after `kCuePause` on `clock`, releasing
// the stream. Blocks the caller; failures are only logged.
void play_cue(platform::AudioHost& host, core::Clock& clock, const std::optional<std::string>& device_name,
              CueKind kind);

}  // namespace murmelo::audio
