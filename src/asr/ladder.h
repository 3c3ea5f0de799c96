// The recognition ladder: turns one recording into text, climbing from a plain decode to retries without
// hotwords, silence splits and a fallback engine while the result stays blank, and cutting recordings over
// 14 s into silence-bounded windows. Every decode runs against a 120 s deadline and ends at the next 50 ms
// check once the cancel flag is set; neither an engine error, a deadline nor a cancel is passed on.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "asr/backend.h"
#include "core/cancel.h"
#include "core/clock.h"

namespace murmelo::asr {

struct LadderOutcome {
  std::string text;
  // Some window of a long recording stayed blank although others produced text.
  bool missed_words = false;
};

namespace ladder {

inline constexpr char kLogTarget[] = "murmelo_lib::services::asr_ladder";
inline constexpr std::chrono::seconds kDecodeDeadline{120};
inline constexpr std::chrono::milliseconds kCancelPoll{50};

// The recording (mono, at `rate_hz`, resampled by the engines) as text. `fallback` is asked for an engine
// only when a step needs one. Never fails: errors are logged and count as blank.
LadderOutcome transcribe(const AsrBackendHandle& primary, AsrFallbackSource& fallback,
                         std::vector<float> samples, uint32_t rate_hz, std::optional<std::string> hotwords,
                         const core::CancelFlag& cancel, core::Clock& clock = core::Clock::real());

// One decode of `run` against the deadline and the cancel flag, trimmed; blank on error, deadline or cancel.
std::string decode_once(AsrBackend& engine, std::span<const float> run, uint32_t rate_hz,
                        const std::optional<std::string>& hotwords, const core::CancelFlag& cancel,
                        core::Clock& clock = core::Clock::real());

// Splits a blank run at its quietest point and decodes both halves, one after the other, without hotwords.
std::string silence_split(AsrBackend& engine, std::span<const float> run, uint32_t rate_hz,
                          const core::CancelFlag& cancel, core::Clock& clock = core::Clock::real());

// Decodes a piece and, while it stays blank, is longer than 6 s and no deeper than 5, splits it again.
std::string split_step(AsrBackend& engine, std::span<const float> piece, uint32_t rate_hz, int depth,
                       const core::CancelFlag& cancel, core::Clock& clock = core::Clock::real());

// Both texts joined by one space; either alone when the other is empty.
std::string join_texts(const std::string& first, const std::string& second);

// The silence-bounded windows [start, end) of a recording of `samples` at `rate_hz`: each but the last
// between 7 s and 14 s, cut in the middle of its quietest 20 ms frame after the first 7 s.
std::vector<std::pair<size_t, size_t>> window_ranges(std::span<const float> samples, uint32_t rate_hz);

// Where a run splits: the middle of its quietest frame in the central half; ⌊n / 2⌋ for short runs.
size_t split_point(std::span<const float> run, uint32_t rate_hz);

}  // namespace ladder
}  // namespace murmelo::asr
