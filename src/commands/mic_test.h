// The microphone test: a capture owned by MicTest on the configured input device that only meters. Its level
// readings reach the UI like a dictation's; its audio is never written or collected, so however the test
// ends nothing of it is left.
#pragma once

#include "commands/app_state.h"
#include "core/error.h"

namespace murmelo::commands {

// Fails with "pipeline not initialized", "audio device is busy", or the recorder's start error as one text.
core::Status start_mic_test(const AppState& state);

// Stops the test's capture if it runs; leaves a dictation's capture alone. Fails only with
// "pipeline not initialized".
core::Status stop_mic_test(const AppState& state);

}  // namespace murmelo::commands
