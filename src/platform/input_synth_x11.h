// Keyboard input synthesis on X11 through XTest, each synthesiser on a connection of its own.
#pragma once

#include <memory>

#include "core/clock.h"
#include "platform/input_synth.h"

namespace murmelo::platform {

core::Result<std::unique_ptr<InputSynth>> make_x11_input_synth(core::Clock& clock = core::Clock::real());

}  // namespace murmelo::platform
