// A scriptable audio device layer for tests: device lists, defaults, configurations and failures are set
// by the test, and the test drives each stream's handlers as the layer's thread would.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_host.h"

namespace murmelo::platform {

struct FakeDeviceSetup {
  std::optional<std::string> name;  // nullopt: reading the name fails
  StreamConfig config{2, 48000, SampleFormat::F32};
  std::optional<std::string> config_error;  // the default configuration cannot be read
  std::optional<std::string> build_error;   // building a stream fails
  std::optional<std::string> play_error;    // starting a stream fails
};

// One stream the fake built. Handlers are called under the stream's lock, so stopping the stream waits
// for a running handler and none runs after it: the real layer's join.
class FakeStream {
 public:
  const std::string& device_name() const { return device_name_; }
  const StreamConfig& config() const { return config_; }
  bool playing() const;
  // Stopped (or destroyed): no handler runs any more.
  bool released() const;
  // Destroyed.
  bool closed() const;
  // Runs once as the stream is destroyed, on the destroying thread: lets a test hold the closing back.
  void set_on_close(std::function<void()> hook);

  // Calls the block handler; false (nothing called) unless the stream plays and is not released.
  bool deliver(InputBlock block);
  bool deliver_f32(const std::vector<float>& samples) { return deliver(std::span<const float>(samples)); }
  bool deliver_i16(const std::vector<int16_t>& samples) { return deliver(std::span<const int16_t>(samples)); }
  bool deliver_u16(const std::vector<uint16_t>& samples) {
    return deliver(std::span<const uint16_t>(samples));
  }
  // Calls the error handler; false once released.
  bool fail(const StreamError& error);
  // Asks the fill handler for `samples` values of the stream's format; empty once released.
  std::vector<float> fill_f32(std::size_t samples);
  std::vector<int16_t> fill_i16(std::size_t samples);
  std::vector<uint16_t> fill_u16(std::size_t samples);

 private:
  friend class FakeAudioHost;
  friend class FakeStreamHandle;

  template <class T>
  std::vector<T> fill(std::size_t samples);

  std::string device_name_;
  StreamConfig config_;
  std::optional<std::string> play_error_;
  mutable std::mutex mutex_;
  InputBlockHandler on_block_;
  OutputFillHandler on_fill_;
  StreamErrorHandler on_error_;
  std::function<void()> on_close_;
  bool playing_ = false;
  bool released_ = false;
  bool closed_ = false;
};

class FakeAudioHost final : public AudioHost {
 public:
  void set_inputs(std::vector<FakeDeviceSetup> devices);
  void set_input_list_error(std::optional<std::string> error);
  void set_default_input(std::optional<FakeDeviceSetup> device);
  void set_outputs(std::vector<FakeDeviceSetup> devices);
  void set_output_list_error(std::optional<std::string> error);
  void set_default_output(std::optional<FakeDeviceSetup> device);
  // Runs once, inside the next stream build, before the stream exists: lets a test stage a race.
  void set_on_next_build(std::function<void()> hook);

  // Every stream built so far, oldest first.
  std::vector<std::shared_ptr<FakeStream>> streams() const;
  std::shared_ptr<FakeStream> last_stream() const;

  core::Result<std::vector<std::unique_ptr<InputDevice>>> input_devices() override;
  std::unique_ptr<InputDevice> default_input_device() override;
  core::Result<std::vector<std::unique_ptr<OutputDevice>>> output_devices() override;
  std::unique_ptr<OutputDevice> default_output_device() override;

 private:
  friend class FakeDevice;

  core::Result<std::unique_ptr<AudioStream>> build(const FakeDeviceSetup& device, const StreamConfig& config,
                                                   InputBlockHandler on_block, OutputFillHandler on_fill,
                                                   StreamErrorHandler on_error);

  mutable std::mutex mutex_;
  std::vector<FakeDeviceSetup> inputs_;
  std::optional<std::string> input_list_error_;
  std::optional<FakeDeviceSetup> default_input_;
  std::vector<FakeDeviceSetup> outputs_;
  std::optional<std::string> output_list_error_;
  std::optional<FakeDeviceSetup> default_output_;
  std::function<void()> on_next_build_;
  std::vector<std::shared_ptr<FakeStream>> streams_;
};

}  // namespace murmelo::platform
