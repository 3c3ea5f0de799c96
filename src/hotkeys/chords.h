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

// Keys the user holds down, let go for the synthesised events that follow, so the window reads those
// events as they are sent, and pressed again afterwards for the ones still held: the window then goes on
// seeing the user's keys as they are. Keys are given by side (left Shift, right Alt, ...).
class LiftedKeys {
 public:
  // Lets go of `held` (keys a look at the keyboards found down), the Ctrl keys last. A lone Alt or Win that
  // goes up opens a menu in many windows; unless `ctrl_down` says a Ctrl is down already, a Ctrl is held
  // around their release so it does not.
  static LiftedKeys lift(platform::InputSynth& synth, const std::vector<std::uint32_t>& held, bool ctrl_down);
  const std::vector<std::uint32_t>& keys() const { return keys_; }
  // Presses again, as the user's own, the lifted keys still physically down (one look at the keyboards),
  // in the order they were lifted; true when any was. A re-pressed Alt or Win is followed by a Ctrl click
  // unless a Ctrl is down, for the same menu's sake.
  bool put_back(platform::InputSynth& synth) const;

 private:
  std::vector<std::uint32_t> keys_;
};

// The modifiers, by side, that change what a synthesised key means to the window.
const std::vector<std::uint32_t>& user_modifiers();

// Ctrl + `key` ('c' or 'v'). The modifiers the user holds (Shift, Alt, Win, each side on its own) are let
// go for the chord and pressed again afterwards only when still physically down, as the user's keys: the
// synthesiser never releases them later. A Ctrl the user holds is left alone; the chord's own Ctrl goes
// down and up beside it.
core::Status send_ctrl_chord(platform::InputSynth& synth, char key);

}  // namespace murmelo::hotkeys
