// The audio device layer: capture and playback devices with names, their default configurations, and
// streams whose handlers run on a thread of the layer's own.
//
// Handlers of one stream are called from one thread, never overlapping. Stopping a stream ends its flow: no
// handler of that stream runs once `stop` has returned. Destroying a stream stops it when that has not been
// done and releases what is left (its connection to the sound server and its threads), which may take a
// while: a caller in a hurry stops the stream, takes its data and destroys it off its path. Stop and
// destroy a stream from any thread except its own handlers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"

namespace murmelo::platform {

// Every sample format a device may report; the layer's streams carry F32, I16 and U16 only.
enum class SampleFormat { I8 = 1, I16, I24, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I16", "F32", ...: the name messages and log lines show.
std::string_view sample_format_name(SampleFormat format);

struct StreamConfig {
  uint16_t channels = 0;
  uint32_t rate_hz = 0;
  SampleFormat format = SampleFormat::F32;

  bool operator==(const StreamConfig&) const = default;
};

struct StreamError {
  enum class Kind { DeviceNotAvailable = 1, BackendSpecific };

  Kind kind = Kind::BackendSpecific;
  std::string description;  // the backend's own words; unused for DeviceNotAvailable

  // The text handlers show and store.
  std::string to_string() const;
};

// One block of interleaved samples in the stream's format; may be empty.
using InputBlock = std::variant<std::span<const float>, std::span<const int16_t>, std::span<const uint16_t>>;
// An interleaved buffer in the stream's format for the fill handler to write completely.
using OutputBuffer = std::variant<std::span<float>, std::span<int16_t>, std::span<uint16_t>>;

using InputBlockHandler = std::function<void(InputBlock block)>;
using OutputFillHandler = std::function<void(OutputBuffer buffer)>;
using StreamErrorHandler = std::function<void(const StreamError& error)>;

class AudioStream {
 public:
  virtual ~AudioStream() = default;
  // Starts the flow of blocks or fills.
  virtual core::Status play() = 0;
  // Ends the flow for good; every block an input stream took from the device is handed to its handler
  // first. A second call does nothing.
  virtual void stop() = 0;
};

class InputDevice {
 public:
  virtual ~InputDevice() = default;
  virtual core::Result<std::string> name() const = 0;
  virtual core::Result<StreamConfig> default_input_config() const = 0;
  // A stream in `config` at the device's default buffer size; handlers run once `play` succeeds.
  virtual core::Result<std::unique_ptr<AudioStream>> build_input_stream(const StreamConfig& config,
                                                                        InputBlockHandler on_block,
                                                                        StreamErrorHandler on_error) = 0;
};

class OutputDevice {
 public:
  virtual ~OutputDevice() = default;
  virtual core::Result<std::string> name() const = 0;
  virtual core::Result<StreamConfig> default_output_config() const = 0;
  // A stream in `config` at the device's default buffer size. The fill handler may be asked for data
  // before `play`, to prime the device's buffer.
  virtual core::Result<std::unique_ptr<AudioStream>> build_output_stream(const StreamConfig& config,
                                                                         OutputFillHandler on_fill,
                                                                         StreamErrorHandler on_error) = 0;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // Every device that can capture, in the system's order.
  virtual core::Result<std::vector<std::unique_ptr<InputDevice>>> input_devices() = 0;
  // nullptr when the system has none.
  virtual std::unique_ptr<InputDevice> default_input_device() = 0;
  virtual core::Result<std::vector<std::unique_ptr<OutputDevice>>> output_devices() = 0;
  virtual std::unique_ptr<OutputDevice> default_output_device() = 0;
};

// The system's sound server (PulseAudio, or PipeWire's pulse server). Each call connects anew, so devices
// and defaults are always current.
std::shared_ptr<AudioHost> make_system_audio_host();

}  // namespace murmelo::platform
