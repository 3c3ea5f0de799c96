/*
 * Computes cues as mono float samples. A tone is a sine shaped by a gain that rises from zero and
 * falls back to it, and a cue joins two such tones in the order its kind asks for. Nothing is
 * cached or shared, so each call stands alone.
 */
#include "audio/cues.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "core/numeric.h"

namespace murmelo::audio {
namespace {

// Every step is single precision so the samples agree with the player's own rendering.
constexpr float kToneSeconds = 0.055f;
constexpr float kFadeSeconds = 0.006f;
constexpr float kAmplitude = 0.16f;
constexpr float kLowToneHz = 880.0f;
constexpr float kHighToneHz = 1108.73f;  // four equal-tempered semitones above 880 Hz
constexpr float kTwoPi = 6.2831855f;
}  // namespace

std::vector<float> synth_cue_tone(float frequency, uint32_t sample_rate) {
  const float rate = static_cast<float>(sample_rate == 0 ? 1 : sample_rate);
  // At 48000 Hz a tone has 2640 samples and each fade 288. Capping the fade at half the tone keeps
  // the two from overlapping. With a single sample the fade is 0 and neither branch below divides
  // by it.
  const size_t n = core::saturating_cast<size_t>(kToneSeconds * rate);
  const size_t fade =
      std::min(n / 2, std::max<size_t>(1, core::saturating_cast<size_t>(kFadeSeconds * rate)));
  const float step = frequency * kTwoPi;

  std::vector<float> tone(n);
  for (size_t i = 0; i < n; ++i) {
    const float t = static_cast<float>(i) / rate;
    const float s = std::sin(t * step);
    float gain = 1.0f;
    if (i < fade) {
      gain = static_cast<float>(i) / static_cast<float>(fade);
    } else if (i + fade >= n) {
      // Reaches exactly 0 at the last sample, so the next tone joins without a click.
      gain = static_cast<float>(n - 1 - i) / static_cast<float>(fade);
    }
    tone[i] = (s * gain) * kAmplitude;
  }
  return tone;
}

std::vector<float> render_cue(CueKind kind, uint32_t sample_rate) {
  const bool rising = kind == CueKind::Start;
  std::vector<float> cue = synth_cue_tone(rising ? kLowToneHz : kHighToneHz, sample_rate);
  const std::vector<float> second = synth_cue_tone(rising ? kHighToneHz : kLowToneHz, sample_rate);
  cue.insert(cue.end(), second.begin(), second.end());
  return cue;
}

}  // namespace murmelo::audio
