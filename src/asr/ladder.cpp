/*
 * Gets text out of a recording even when the engine returns blanks, by trying ever costlier steps
 * until one yields text. Recordings up to 14 s go through `run`: whole decode, again without
 * hotwords, split at silences, then the same on a fallback engine. Longer ones go through
 * `run_long`, which cuts them into windows and takes each window through similar steps.
 * `decode_once` makes every engine call and turns errors, timeouts and cancels into blank text, so
 * the callers test for emptiness alone. A Ladder holds references to its fallback source, cancel
 * flag and clock, which must outlive it.
 */
#include "asr/ladder.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/log.h"
#include "core/unicode.h"

namespace murmelo::asr::ladder {
namespace {

// The comparison is strict, so a recording of exactly 14 s is still decoded whole. Raising this
// above kWindowMaxSecs would send recordings longer than a window to the engine in one piece.
constexpr float kLongRecordingSecs = 14.0f;
constexpr float kWindowMaxSecs = 14.0f;
constexpr float kEarliestCutSecs = 7.0f;
// Also a strict limit: a blank recording of 8 s or less is not split but goes straight to the
// fallback engine.
constexpr float kWholeSplitSecs = 8.0f;
// Used both for pieces of a split and for blank windows of a long recording; at 6 s or less
// neither is cut further.
constexpr float kPieceSplitSecs = 6.0f;
// Compared with `>`, so a piece at depth 5 may still be cut, while its halves at depth 6 are
// decoded but not split again.
constexpr int kDeepestSplittingDepth = 5;

// A rate of 0 counts as 1 Hz, which keeps `duration` from dividing by zero and the window length
// from becoming zero.
uint32_t effective_rate(uint32_t rate_hz) { return std::max<uint32_t>(rate_hz, 1); }
// A fiftieth of a second, 320 samples at 16000 Hz. The minimum of 1 matters below 50 Hz, where a
// zero step would make the search in `quietest_frame` endless.
size_t frame_len(uint32_t rate_hz) { return std::max<size_t>(effective_rate(rate_hz) / 50, 1); }

// Sum of squares without dividing by the length; comparable only because a search uses frames of
// one size.
float frame_energy(std::span<const float> frame) {
  float sum = 0.0f;
  for (float s : frame) sum += s * s;
  return sum;
}

// Start of the earliest strictly quietest frame among those starting at `from`, `from` + frame, … that end
// at or before `end`; none when no frame's energy is below the largest finite float.
std::optional<size_t> quietest_frame(std::span<const float> samples, size_t from, size_t end, size_t frame) {
  std::optional<size_t> best;
  float best_energy = std::numeric_limits<float>::max();
  for (size_t f = from; f + frame <= end; f += frame) {
    const float energy = frame_energy(samples.subspan(f, frame));
    // Strict, so among equal frames the first wins: in pure silence the cut falls at the start of
    // the search range. A NaN energy fails the comparison and is never chosen.
    if (energy < best_energy) {
      best_energy = energy;
      best = f;
    }
  }
  return best;
}

// Hotwords of nothing but whitespace count as absent, which saves a second decode that would
// differ from the first in nothing useful.
bool hotwords_present(const std::optional<std::string>& hotwords) {
  return hotwords && !core::unicode::trim(*hotwords).empty();
}

// One call's steps, run strictly one after the other.
class Ladder {
 public:
  Ladder(AsrFallbackSource& fallback, uint32_t rate_hz, const core::CancelFlag& cancel, core::Clock& clock)
      : fallback_(fallback), rate_hz_(rate_hz), cancel_(cancel), clock_(clock) {}

  float duration(size_t samples) const {
    return static_cast<float>(samples) / static_cast<float>(effective_rate(rate_hz_));
  }

  // One decode against the deadline and the cancel flag; blank on error, deadline or cancel.
  std::string decode_once(AsrBackend& engine, std::span<const float> run,
                          const std::optional<std::string>& hotwords) {
    // The cancel watcher's first look comes before anything is started.
    if (cancel_.is_cancelled()) return abandoned();
    // The request owns a copy of the samples, because a decode given up below may go on running
    // after the caller's buffer is gone.
    AsrFuture<core::Result<std::string>> decode = engine.transcribe(
        TranscribeRequest{std::vector<float>(run.begin(), run.end()), hotwords, rate_hz_, false});
    // The time limit covers this one decode, not the whole ladder; each further attempt starts
    // with a full allowance.
    const core::Clock::Instant deadline = clock_.now() + kDecodeDeadline;
    // Waits in slices of kCancelPoll so that a cancel is noticed while the engine works. The
    // finished result is looked at first, then the deadline, then the flag, so text that arrives
    // in the last slice is kept.
    while (true) {
      const core::Clock::Instant next_poll = std::min(clock_.now() + kCancelPoll, deadline);
      if (decode.wait_until(next_poll, clock_)) break;
      if (clock_.now() >= deadline) {
        core::log::warn(kLogTarget,
                        fmt::format("asr: decode of {:.1f}s window timed out after {}s — treating as blank",
                                    duration(run.size()), kDecodeDeadline.count()));
        return {};
      }
      if (cancel_.is_cancelled()) return abandoned();
    }
    core::Result<std::string> text = std::move(decode).take();
    if (!text) {
      core::log::warn(kLogTarget, fmt::format("asr recovery: decode errored: {}", text.error().to_string()));
      return {};
    }
    // Trimming makes a whitespace-only result blank, so it triggers the next recovery step like an
    // empty one.
    return core::unicode::trim(*text);
  }

  // Does not decode `run` as a whole: callers come here after that has already come back blank.
  // The halves start at depth 0, and text from just one of them is enough for a result.
  std::string silence_split(AsrBackend& engine, std::span<const float> run) {
    const size_t at = split_point(run, rate_hz_);
    // A cut at either end would leave one half empty and the other as long as before, so nothing
    // would be gained by recursing.
    if (at == 0 || at >= run.size()) return {};
    std::string first = split_step(engine, run.first(at), 0);
    std::string second = split_step(engine, run.subspan(at), 0);
    return join_texts(first, second);
  }

  // Decodes the piece first and cuts it only if it stays blank, always without hotwords. At 16000
  // Hz a 14 s run gives pieces of at most about 10.5 s, then 7.9 s, then 5.9 s, where the length
  // limit ends the recursion before the depth limit does.
  std::string split_step(AsrBackend& engine, std::span<const float> piece, int depth) {
    if (cancel_.is_cancelled()) return {};
    std::string text = decode_once(engine, piece, std::nullopt);
    if (!text.empty()) return text;
    if (duration(piece.size()) <= kPieceSplitSecs || depth > kDeepestSplittingDepth) return {};
    const size_t at = split_point(piece, rate_hz_);
    if (at == 0 || at >= piece.size()) return {};
    // The first half is finished before the second begins, so decodes never overlap and the texts
    // join in spoken order.
    std::string first = split_step(engine, piece.first(at), depth + 1);
    std::string second = split_step(engine, piece.subspan(at), depth + 1);
    return join_texts(first, second);
  }

  // The joined text of every window and the number of windows that stayed blank.
  std::pair<std::string, size_t> decode_segmented(AsrBackend& engine, std::span<const float> samples,
                                                  const std::optional<std::string>& hotwords) {
    const std::vector<std::pair<size_t, size_t>> windows = window_ranges(samples, rate_hz_);
    const size_t count = windows.size();
    core::log::info(kLogTarget,
                    fmt::format("asr: decoding {:.1f}s recording as {} silence-bounded windows on {}",
                                duration(samples.size()), count, engine.name()));
    const bool with_hotwords = hotwords_present(hotwords);
    std::string joined;
    size_t blank_windows = 0;
    for (size_t i = 0; i < count; ++i) {
      const size_t number = i + 1;
      // A cancel ends the loop but keeps the text of earlier windows, and windows not reached are
      // not counted as blank.
      if (cancel_.is_cancelled()) {
        core::log::info(kLogTarget, fmt::format("asr: segmented decode cancelled at window {}", number));
        break;
      }
      const std::span<const float> window =
          samples.subspan(windows[i].first, windows[i].second - windows[i].first);
      std::string text = decode_once(engine, window, hotwords);
      if (text.empty() && with_hotwords) text = decode_once(engine, window, std::nullopt);
      // Short windows skip the split and go on to the fallback engine directly.
      if (text.empty() && duration(window.size()) > kPieceSplitSecs) text = silence_split(engine, window);
      if (text.empty()) {
        const std::optional<AsrBackendHandle> fallback = fallback_.prepare_asr_fallback();
        // The engine in use may already be the fallback (the long path's second pass).
        if (fallback && (*fallback)->name() != engine.name()) {
          text = decode_once(**fallback, window, std::nullopt);
          if (!text.empty()) {
            core::log::info(kLogTarget, fmt::format("asr: window {}/{} salvaged by fallback {}", number,
                                                    count, (*fallback)->name()));
          }
        }
      }
      // Counts a window only if every step failed; one where a split recovered just half of the
      // speech is not counted.
      if (text.empty()) {
        ++blank_windows;
        core::log::warn(kLogTarget,
                        fmt::format("asr: window {}/{} ({:.1f}s) produced no text after the full ladder",
                                    number, count, duration(window.size())));
      } else {
        joined = join_texts(joined, text);
      }
    }
    return {std::move(joined), blank_windows};
  }

  LadderOutcome run(AsrBackend& primary, std::span<const float> samples,
                    const std::optional<std::string>& hotwords) {
    const std::string_view name = primary.name();
    const float secs = duration(samples.size());
    if (secs > kLongRecordingSecs) return run_long(primary, samples, hotwords, secs);

    std::string text = decode_once(primary, samples, hotwords);
    // The second value is false throughout this path, since it reports blank windows and a
    // recording decoded here has none.
    if (!text.empty()) return {std::move(text), false};
    if (hotwords_present(hotwords)) {
      text = decode_once(primary, samples, std::nullopt);
      if (!text.empty()) {
        core::log::info(kLogTarget, fmt::format("asr recovery: {} recovered without hotword biasing", name));
        return {std::move(text), false};
      }
    }
    core::log::warn(
        kLogTarget,
        fmt::format("asr recovery: {} blanked on the full {:.1f}s utterance — recovering by recursive "
                    "silence-split",
                    name, secs));
    if (secs > kWholeSplitSecs) {
      text = silence_split(primary, samples);
      if (!text.empty()) {
        core::log::info(
            kLogTarget,
            fmt::format("asr recovery: recovered {} chars from {:.1f}s by silence-split", text.size(), secs));
        return {std::move(text), false};
      }
    }
    const std::optional<AsrBackendHandle> fallback = fallback_.prepare_asr_fallback();
    if (!fallback) {
      core::log::warn(kLogTarget, "asr recovery: no different-architecture fallback on disk");
      return {};
    }
    // The reference stays valid because `fallback` holds a handle to the engine until the function
    // returns.
    AsrBackend& engine = **fallback;
    core::log::warn(kLogTarget, fmt::format("asr recovery: routing to different-architecture fallback {}",
                                            engine.name()));
    // The fallback gets no hotwords, here and in the long path alike.
    text = decode_once(engine, samples, std::nullopt);
    if (!text.empty()) {
      core::log::info(kLogTarget,
                      fmt::format("asr recovery: fallback {} salvaged the transcript", engine.name()));
      return {std::move(text), false};
    }
    if (secs > kWholeSplitSecs) {
      text = silence_split(engine, samples);
      if (!text.empty()) {
        core::log::info(kLogTarget,
                        fmt::format("asr recovery: fallback {} recovered {} chars by silence-split",
                                    engine.name(), text.size()));
        return {std::move(text), false};
      }
    }
    return {};
  }

 private:
  LadderOutcome run_long(AsrBackend& primary, std::span<const float> samples,
                         const std::optional<std::string>& hotwords, float secs) {
    auto [text, blank_windows] = decode_segmented(primary, samples, hotwords);
    // Any text at all settles the matter: the primary's partial transcript is returned with the
    // flag set rather than retried on the fallback.
    if (!text.empty()) return {std::move(text), blank_windows != 0};
    // Text blank because of a cancel must not cause a fallback engine to be prepared.
    if (cancel_.is_cancelled()) return {};
    const std::optional<AsrBackendHandle> fallback = fallback_.prepare_asr_fallback();
    if (!fallback) return {};
    core::log::warn(kLogTarget,
                    fmt::format("asr: {} produced nothing across all windows of a {:.1f}s recording — "
                                "retrying with fallback {}",
                                primary.name(), secs, (*fallback)->name()));
    // Not a mere repeat, although blank windows were already offered to the fallback once: as the
    // main engine of this pass it also gets the silence split on windows over 6 s.
    auto [retried, retried_blank] = decode_segmented(**fallback, samples, std::nullopt);
    if (retried.empty()) return {};
    return {std::move(retried), retried_blank != 0};
  }

  std::string abandoned() {
    core::log::info(kLogTarget, "asr: decode abandoned — cancel requested");
    return {};
  }

  AsrFallbackSource& fallback_;
  const uint32_t rate_hz_;
  const core::CancelFlag& cancel_;
  core::Clock& clock_;
};

// The pieces of a split never ask for a fallback engine.
class NoFallback final : public AsrFallbackSource {
 public:
  std::optional<AsrBackendHandle> prepare_asr_fallback() override { return std::nullopt; }
};

}  // namespace

// Runs one step outside a full ladder. `none` is declared first because the temporary Ladder
// refers to it. Inside the class the member functions hide these free ones of the same name.
std::string decode_once(AsrBackend& engine, std::span<const float> run, uint32_t rate_hz,
                        const std::optional<std::string>& hotwords, const core::CancelFlag& cancel,
                        core::Clock& clock) {
  NoFallback none;
  return Ladder(none, rate_hz, cancel, clock).decode_once(engine, run, hotwords);
}

std::string silence_split(AsrBackend& engine, std::span<const float> run, uint32_t rate_hz,
                          const core::CancelFlag& cancel, core::Clock& clock) {
  NoFallback none;
  return Ladder(none, rate_hz, cancel, clock).silence_split(engine, run);
}

std::string split_step(AsrBackend& engine, std::span<const float> piece, uint32_t rate_hz, int depth,
                       const core::CancelFlag& cancel, core::Clock& clock) {
  NoFallback none;
  return Ladder(none, rate_hz, cancel, clock).split_step(engine, piece, depth);
}

// Takes the samples by value, so the spans handed from step to step stay valid for the whole call.
LadderOutcome transcribe(const AsrBackendHandle& primary, AsrFallbackSource& fallback,
                         std::vector<float> samples, uint32_t rate_hz, std::optional<std::string> hotwords,
                         const core::CancelFlag& cancel, core::Clock& clock) {
  // The caller's handle may be replaced meanwhile; this call keeps its engine alive.
  const AsrBackendHandle engine = primary;
  Ladder ladder(fallback, rate_hz, cancel, clock);
  return ladder.run(*engine, samples, hotwords);
}

// A blank side adds no space, so blank windows leave no gaps in the transcript.
std::string join_texts(const std::string& first, const std::string& second) {
  if (first.empty()) return second;
  if (second.empty()) return first;
  return first + " " + second;
}

// The ranges are half-open, adjoining and cover all samples; empty input gives the single range
// (0, 0). For 20 s at 16000 Hz, 320000 samples, the limit is 224000 and the search starts at
// 112000, so the cut lies between 112160 and 223840 and the rest forms the second window.
std::vector<std::pair<size_t, size_t>> window_ranges(std::span<const float> samples, uint32_t rate_hz) {
  const auto rate = static_cast<float>(effective_rate(rate_hz));
  const auto window_max = static_cast<size_t>(kWindowMaxSecs * rate);
  const auto earliest_cut = static_cast<size_t>(kEarliestCutSecs * rate);
  const size_t frame = frame_len(rate_hz);
  const size_t n = samples.size();
  std::vector<std::pair<size_t, size_t>> windows;
  size_t start = 0;
  while (true) {
    if (n - start <= window_max) {
      windows.emplace_back(start, n);
      return windows;
    }
    const size_t limit = start + window_max;
    // Without a usable quiet frame the window is cut at full length. Either way `cut` is beyond
    // `start` and below `n`, so the loop advances and `n - start` cannot wrap.
    size_t cut = limit;
    if (start + earliest_cut + frame <= limit) {
      if (std::optional<size_t> quiet = quietest_frame(samples, start + earliest_cut, limit, frame)) {
        // The middle of the quiet frame, leaving some of the silence on both sides of the cut.
        cut = *quiet + frame / 2;
      }
    }
    windows.emplace_back(start, cut);
    start = cut;
  }
}

// Searches the middle half, so neither side gets less than about a quarter. With 160000 samples at
// 16000 Hz the frames lie between 40000 and 120000, and the cut between 40160 and 119840.
size_t split_point(std::span<const float> run, uint32_t rate_hz) {
  const size_t n = run.size();
  // Gives 0 for runs of 0 or 1 samples, which callers take as "cannot be split".
  if (n < 4) return n / 2;
  const size_t frame = frame_len(rate_hz);
  const size_t quarter = n / 4;
  const size_t search_end = n - quarter;
  // The middle half is shorter than a frame: 400 samples at 16000 Hz leave 100 to 300 for a frame
  // of 320, so the cut is at 200.
  if (quarter + frame > search_end) return n / 2;
  const std::optional<size_t> quiet = quietest_frame(run, quarter, search_end, frame);
  return quiet ? *quiet + frame / 2 : n / 2;
}

}  // namespace murmelo::asr::ladder
