// The log targets of read-aloud.
#pragma once

#include "audio/devices.h"  // kTtsLogTarget, which the output-device choice shares

namespace murmelo::tts {

// The timing line of an utterance's first audio.
inline constexpr char kTimingLogTarget[] = "mlo-timing";

}  // namespace murmelo::tts
