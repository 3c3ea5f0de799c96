// Choosing the output device that read-aloud and the cues play on.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "platform/audio_host.h"

namespace murmelo {

inline constexpr char kTtsLogTarget[] = "murmelo_lib::services::tts";

// The output device whose name equals the trimmed `name` exactly (case-sensitive); the system default when
// the name is absent or blank, and after a warning when no device has it or the list cannot be read.
// Fails only when there is no default output device.
Result<std::unique_ptr<OutputDevice>> select_output_device(AudioHost& host,
                                                           const std::optional<std::string>& name);

// "default_output_config: " and "build_output_stream: " followed by the device layer's text.
Error err_default_output_config(const Error& layer_error);
Error err_build_output_stream(const Error& layer_error);

}  // namespace murmelo
