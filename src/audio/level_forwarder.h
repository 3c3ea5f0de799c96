// Forwarders: long-lived loops that turn items from a channel into events for the web UI.
#pragma once

#include <chrono>
#include <memory>

#include "audio/recorder.h"
#include "core/clock.h"
#include "core/event_sink.h"

namespace murmelo::audio {

inline constexpr char kAudioLevelEvent[] = "pipeline://audio-level";
// At most one level event per interval, whatever the block rate.
inline constexpr std::chrono::milliseconds kAudioLevelInterval{33};

// Sends `pipeline://audio-level` with the largest level and peak received since the previous event, when
// an item arrives 33 ms or more after it (the first item at once). Runs on the caller's thread until the
// channel has ended and is drained.
void forward_audio_levels(std::shared_ptr<core::EventSink> sink, LevelReceiver levels, core::Clock& clock);

}  // namespace murmelo::audio
