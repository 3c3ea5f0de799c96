// Keyboard input synthesis on X11 through XTest, each synthesiser on a connection of its own.
#pragma once

#include <memory>

#include "core/clock.h"
#include "platform/input_synth.h"

namespace murmelo::platform {

Result<std::unique_ptr<InputSynth>> make_x11_input_synth(Clock& clock = Clock::real());

}  // namespace murmelo::platform
