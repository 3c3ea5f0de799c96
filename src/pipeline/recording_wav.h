// Reading a saved recording back for re-transcription: any PCM or float WAV file, mixed down to mono.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"

namespace murmelo::pipeline {

struct RecordingSamples {
  std::vector<float> samples;  // mono, nominally in [-1, 1]
  uint32_t rate_hz = 0;
};

// Recordings below this rate cannot hold speech the engines would recognise; the ladder's 20 ms frames and
// silence windows assume at least this many samples per second.
inline constexpr uint32_t kMinRecordingRateHz = 8000;

// Reads `path` (blocking): integer PCM of 8, 16, 24 or 32 bits or 32-bit float, plain or extensible format
// header, any number of channels. Integer samples are scaled by 2^(bits-1); several channels are averaged
// per frame (a short last frame still divides by the channel count). The data is read as it arrives, never
// by the size the header announces; a sample cut short by the end of the file is skipped. Every failure is
// "open wav {path}: {reason}".
core::Result<RecordingSamples> load_recording_wav(const std::string& path);

// True when anything at all exists at `path`.
bool recording_exists(const std::string& path);

}  // namespace murmelo::pipeline
