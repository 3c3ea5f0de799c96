// Choosing the output device that read-aloud and the cues play on, and opening a stream on it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/audio_host.h"

namespace murmelo::audio {

inline constexpr char kTtsLogTarget[] = "murmelo_lib::services::tts";

// The output device whose name equals the trimmed `name` exactly (case-sensitive); the system default when
// the name is absent or blank, and after a warning when no device has it or the list cannot be read.
// Fails only when there is no default output device.
core::Result<std::unique_ptr<platform::OutputDevice>> select_output_device(
    platform::AudioHost& host, const std::optional<std::string>& name);

// "default_output_config: " and "build_output_stream: " followed by the device layer's text.
core::Error err_default_output_config(const core::Error& layer_error);
core::Error err_build_output_stream(const core::Error& layer_error);

// The words a caller of `open_output_stream` puts on two of its failures.
struct OutputStreamTexts {
  std::string_view unsupported_format;  // followed by the format's name
  std::string_view play;                // the context of a failed start
};

// The fill handler for the device's default configuration; empty when its format cannot be played.
using OutputFillMaker = std::function<platform::OutputFillHandler(const platform::StreamConfig& config)>;

struct OpenedOutputStream {
  std::unique_ptr<platform::AudioStream> stream;
  platform::StreamConfig config;
};

// Opens a stream on the output device chosen by `select_output_device`, in the device's default
// configuration, and starts it. Errors: "no default output device", "default_output_config: …",
// `texts.unsupported_format` and the format's name, "build_output_stream: …", and the start's failure
// under `texts.play` (the stream is released first).
core::Result<OpenedOutputStream> open_output_stream(platform::AudioHost& host,
                                                    const std::optional<std::string>& device_name,
                                                    const OutputFillMaker& make_fill,
                                                    platform::StreamErrorHandler on_error,
                                                    const OutputStreamTexts& texts);

}  // namespace murmelo::audio
