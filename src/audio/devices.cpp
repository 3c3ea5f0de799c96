/*
 * Picks an output device and brings up a running stream on it. The steps of opening depend on one
 * another: the device gives its configuration, the configuration decides the fill handler, and
 * both go into the stream before it is started. The first failure ends the chain and is returned
 * as the error. On success the caller owns the stream and learns the configuration it runs in.
 */
#include "audio/devices.h"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/log.h"
#include "core/text_escape.h"
#include "core/unicode.h"

namespace murmelo::audio {

core::Result<std::unique_ptr<platform::OutputDevice>> select_output_device(
    platform::AudioHost& host, const std::optional<std::string>& name) {
  const std::string wanted = name ? core::unicode::trim(*name) : std::string();
  if (!wanted.empty()) {
    auto devices = host.output_devices();
    if (!devices) {
      core::log::warn(kTtsLogTarget,
                      fmt::format("tts: could not enumerate output devices ({}) — using default",
                                  devices.error().to_string()));
    } else {
      for (std::unique_ptr<platform::OutputDevice>& device : *devices) {
        const core::Result<std::string> device_name = device->name();
        // A device whose name cannot be read is passed over. The match is moved out of the list
        // and the other devices are released with it.
        if (device_name && *device_name == wanted) return std::move(device);
      }
      core::log::warn(kTtsLogTarget,
                      fmt::format("tts: output device {} not found — falling back to the system default",
                                  core::debug_quoted(wanted)));
    }
  }
  // Reached without a wanted name, after a failed listing and after a search with no match, so a
  // stale device name does not stop playback.
  std::unique_ptr<platform::OutputDevice> device = host.default_output_device();
  if (!device) return core::Error("no default output device");
  return device;
}

core::Error err_default_output_config(const core::Error& layer_error) {
  return layer_error.context("default_output_config");
}

core::Error err_build_output_stream(const core::Error& layer_error) {
  return layer_error.context("build_output_stream");
}

core::Result<OpenedOutputStream> open_output_stream(platform::AudioHost& host,
                                                    const std::optional<std::string>& device_name,
                                                    const OutputFillMaker& make_fill,
                                                    platform::StreamErrorHandler on_error,
                                                    const OutputStreamTexts& texts) {
  MURMELO_TRY_ASSIGN(std::unique_ptr<platform::OutputDevice> device, select_output_device(host, device_name));
  const core::Result<platform::StreamConfig> config = device->default_output_config();
  if (!config) return err_default_output_config(config.error());

  // Made before the stream because the samples depend on the device's rate, format and channels.
  // An empty handler means the format cannot be played, and then no stream is built.
  platform::OutputFillHandler on_fill = make_fill(*config);
  if (!on_fill)
    return core::Error(
        fmt::format("{}{}", texts.unsupported_format, platform::sample_format_name(config->format)));
  core::Result<std::unique_ptr<platform::AudioStream>> stream =
      device->build_output_stream(*config, std::move(on_fill), std::move(on_error));
  if (!stream) return err_build_output_stream(stream.error());
  if (core::Status played = (*stream)->play(); !played) {
    stream->reset();
    return std::move(played).error().context(std::string(texts.play));
  }
  // The device object is released on return, so the stream has to keep working without it.
  return OpenedOutputStream{std::move(stream).value(), *config};
}

}  // namespace murmelo::audio
