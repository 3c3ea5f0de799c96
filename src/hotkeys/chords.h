// Keyboard chords: the per-thread synthesisers, and Ctrl plus one character sent so that the window in
// front sees exactly that chord even while the user still holds Shift, Alt or the Windows key (as when a
// held Edit Mode hotkey copies the selection).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

#include "core/error.h"
#include "platform/input_synth.h"

namespace murmelo::hotkeys {

using SynthFactory = std::function<core::Result<std::unique_ptr<platform::InputSynth>>()>;

// One synthesiser per thread, made on first use and kept (and its held keys released) until the thread
// ends.
class Synthesisers {
 public:
  explicit Synthesisers(SynthFactory factory) : factory_(std::move(factory)), id_(next_id()) {}

  // Runs `op` with this thread's synthesiser.
  core::Status with_synthesiser(const std::function<core::Status(platform::InputSynth&)>& op);

 private:
  static std::uint64_t next_id();
  SynthFactory factory_;
  std::uint64_t id_;
};

// Ctrl + `key` ('c' or 'v'). The modifiers the user holds (Shift, Alt, Win, each side on its own) are let
// go for the chord and pressed again afterwards only when still physically down, as the user's keys: the
// synthesiser never releases them later; a Ctrl the user holds is neither pressed nor let go.
core::Status send_ctrl_chord(platform::InputSynth& synth, char key);

}  // namespace murmelo::hotkeys
