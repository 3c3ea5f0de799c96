// The start and stop cues: two short faded sine tones, rendered on demand at the player's sample rate.
#pragma once

#include <cstdint>
#include <vector>

namespace murmelo::audio {

// Start: 880 Hz then 1108.73 Hz (rising). Stop: the same tones falling.
enum class CueKind { Start, Stop };

// One 0.055 s tone at `frequency` Hz with 6 ms linear fades, amplitude 0.16. A rate of 0 counts as 1 Hz.
std::vector<float> synth_cue_tone(float frequency, uint32_t sample_rate);

// Both tones of the cue back to back, each starting at phase 0.
std::vector<float> render_cue(CueKind kind, uint32_t sample_rate);

}  // namespace murmelo::audio
