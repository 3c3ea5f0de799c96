/*
 * Plays the part of a sound system in memory. FakeAudioHost hands out devices that hold copies of
 * the scripted setups, and their stream builds come back to the host's build. That returns a
 * FakeStreamHandle to the code under test, while the host keeps the same FakeStream for the test
 * to drive. Both sides share its flags and handlers under the stream's mutex, so a handler must
 * not call back into its own stream. Devices keep a plain pointer to the host, which has to
 * outlive their use.
 */
#include "platform/audio_host_fake.h"

#include <utility>

namespace murmelo::platform {

// Serves both directions: the single `name` overrides the one in each base. The setup is a copy,
// so later changes to the host's lists do not reach a device already handed out.
class FakeDevice final : public InputDevice, public OutputDevice {
 public:
  FakeDevice(FakeAudioHost* host, FakeDeviceSetup setup) : host_(host), setup_(std::move(setup)) {}

  core::Result<std::string> name() const override {
    if (!setup_.name) return core::Error("the device's name cannot be read");
    return *setup_.name;
  }
  core::Result<StreamConfig> default_input_config() const override { return config(); }
  core::Result<StreamConfig> default_output_config() const override { return config(); }

  core::Result<std::unique_ptr<AudioStream>> build_input_stream(const StreamConfig& config,
                                                                InputBlockHandler on_block,
                                                                StreamErrorHandler on_error) override {
    // The empty fill handler marks the stream as input only: fill then returns an empty vector.
    // Output streams likewise leave the block handler empty, which makes deliver return false.
    return host_->build(setup_, config, std::move(on_block), {}, std::move(on_error));
  }
  core::Result<std::unique_ptr<AudioStream>> build_output_stream(const StreamConfig& config,
                                                                 OutputFillHandler on_fill,
                                                                 StreamErrorHandler on_error) override {
    return host_->build(setup_, config, {}, std::move(on_fill), std::move(on_error));
  }

 private:
  core::Result<StreamConfig> config() const {
    if (setup_.config_error) return core::Error(*setup_.config_error);
    return setup_.config;
  }

  FakeAudioHost* host_;
  FakeDeviceSetup setup_;
};

class FakeStreamHandle final : public AudioStream {
 public:
  explicit FakeStreamHandle(std::shared_ptr<FakeStream> stream) : stream_(std::move(stream)) {}

  // The hook runs between the stop and `closed_`, so while it blocks a test sees released() true
  // and closed() false. It is moved out and called without the lock, which lets it query the
  // stream itself.
  ~FakeStreamHandle() override {
    stop();
    std::function<void()> on_close;
    {
      std::lock_guard lock(stream_->mutex_);
      on_close = std::move(stream_->on_close_);
    }
    if (on_close) on_close();
    std::lock_guard lock(stream_->mutex_);
    stream_->closed_ = true;
  }

  void stop() override {
    // Declared before the lock so that they are destroyed after it is released: whatever the
    // handlers captured is then torn down without the stream's mutex held.
    InputBlockHandler on_block;
    OutputFillHandler on_fill;
    StreamErrorHandler on_error;
    std::lock_guard lock(stream_->mutex_);
    // This flag is what bars later calls, since a moved-from std::function is left in an
    // unspecified state.
    stream_->released_ = true;
    stream_->playing_ = false;
    on_block = std::move(stream_->on_block_);
    on_fill = std::move(stream_->on_fill_);
    on_error = std::move(stream_->on_error_);
  }

  core::Status play() override {
    std::lock_guard lock(stream_->mutex_);
    // A scripted error is returned on each attempt, and `playing_` stays as it was.
    if (stream_->play_error_) return core::Error(*stream_->play_error_);
    stream_->playing_ = true;
    return {};
  }

 private:
  std::shared_ptr<FakeStream> stream_;
};

bool FakeStream::playing() const {
  std::lock_guard lock(mutex_);
  return playing_;
}

bool FakeStream::released() const {
  std::lock_guard lock(mutex_);
  return released_;
}

bool FakeStream::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void FakeStream::set_on_close(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  on_close_ = std::move(hook);
}

bool FakeStream::deliver(InputBlock block) {
  std::lock_guard lock(mutex_);
  if (!playing_ || released_ || !on_block_) return false;
  // The block is only a view of the caller's samples, so a handler that needs them later must copy
  // them before it returns.
  on_block_(block);
  return true;
}

bool FakeStream::fail(const StreamError& error) {
  std::lock_guard lock(mutex_);
  // `playing_` is not asked for, so a test can report an error before the stream has been started.
  if (released_ || !on_error_) return false;
  on_error_(error);
  return true;
}

// Works before `play` as well, as when a device primes its buffer. The vector starts zeroed, so
// values the handler leaves unwritten come back as 0.
template <class T>
std::vector<T> FakeStream::fill(std::size_t samples) {
  std::lock_guard lock(mutex_);
  if (released_ || !on_fill_) return {};
  std::vector<T> buffer(samples);
  on_fill_(std::span<T>(buffer));
  return buffer;
}

// The element type alone picks the OutputBuffer alternative the handler receives; it is not
// compared with the stream's configuration, so the caller must choose the matching variant.
std::vector<float> FakeStream::fill_f32(std::size_t samples) { return fill<float>(samples); }
std::vector<int16_t> FakeStream::fill_i16(std::size_t samples) { return fill<int16_t>(samples); }
std::vector<uint16_t> FakeStream::fill_u16(std::size_t samples) { return fill<uint16_t>(samples); }

void FakeAudioHost::set_inputs(std::vector<FakeDeviceSetup> devices) {
  std::lock_guard lock(mutex_);
  inputs_ = std::move(devices);
}

void FakeAudioHost::set_input_list_error(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  input_list_error_ = std::move(error);
}

void FakeAudioHost::set_default_input(std::optional<FakeDeviceSetup> device) {
  std::lock_guard lock(mutex_);
  default_input_ = std::move(device);
}

void FakeAudioHost::set_outputs(std::vector<FakeDeviceSetup> devices) {
  std::lock_guard lock(mutex_);
  outputs_ = std::move(devices);
}

void FakeAudioHost::set_output_list_error(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  output_list_error_ = std::move(error);
}

void FakeAudioHost::set_default_output(std::optional<FakeDeviceSetup> device) {
  std::lock_guard lock(mutex_);
  default_output_ = std::move(device);
}

// Holds one hook: setting another before the next build replaces it, and an empty one cancels it.
void FakeAudioHost::set_on_next_build(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  on_next_build_ = std::move(hook);
}

// A copy of the list, but the streams are shared, so they can still be examined after their
// handles are gone.
std::vector<std::shared_ptr<FakeStream>> FakeAudioHost::streams() const {
  std::lock_guard lock(mutex_);
  return streams_;
}

std::shared_ptr<FakeStream> FakeAudioHost::last_stream() const {
  std::lock_guard lock(mutex_);
  return streams_.empty() ? nullptr : streams_.back();
}

core::Result<std::vector<std::unique_ptr<InputDevice>>> FakeAudioHost::input_devices() {
  std::lock_guard lock(mutex_);
  // A scripted list error wins over the devices, which stay stored and reappear once the error is
  // cleared with nullopt.
  if (input_list_error_) return core::Error(*input_list_error_);
  std::vector<std::unique_ptr<InputDevice>> devices;
  for (const FakeDeviceSetup& setup : inputs_) devices.push_back(std::make_unique<FakeDevice>(this, setup));
  return devices;
}

// Independent of the list: a default may be set that input_devices does not return, and the
// reverse.
std::unique_ptr<InputDevice> FakeAudioHost::default_input_device() {
  std::lock_guard lock(mutex_);
  if (!default_input_) return nullptr;
  return std::make_unique<FakeDevice>(this, *default_input_);
}

core::Result<std::vector<std::unique_ptr<OutputDevice>>> FakeAudioHost::output_devices() {
  std::lock_guard lock(mutex_);
  if (output_list_error_) return core::Error(*output_list_error_);
  std::vector<std::unique_ptr<OutputDevice>> devices;
  for (const FakeDeviceSetup& setup : outputs_) devices.push_back(std::make_unique<FakeDevice>(this, setup));
  return devices;
}

std::unique_ptr<OutputDevice> FakeAudioHost::default_output_device() {
  std::lock_guard lock(mutex_);
  if (!default_output_) return nullptr;
  return std::make_unique<FakeDevice>(this, *default_output_);
}

core::Result<std::unique_ptr<AudioStream>> FakeAudioHost::build(const FakeDeviceSetup& device,
                                                                const StreamConfig& config,
                                                                InputBlockHandler on_block,
                                                                OutputFillHandler on_fill,
                                                                StreamErrorHandler on_error) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    // Taken and cleared in one step, so the hook runs once even when it builds a stream itself.
    hook = std::exchange(on_next_build_, {});
  }
  // Called without the host's lock, so it may use the setters. It runs before the build error is
  // looked at, so a failing build uses it up too. Changes it makes to the host do not affect this
  // build, which reads the device's own copy of the setup.
  if (hook) hook();
  if (device.build_error) return core::Error(*device.build_error);

  // Filled without the stream's lock, since no other thread can reach it before it joins
  // `streams_`. A failed build has returned by now and leaves no entry there.
  auto stream = std::make_shared<FakeStream>();
  stream->device_name_ = device.name.value_or("");
  stream->config_ = config;
  stream->play_error_ = device.play_error;
  stream->on_block_ = std::move(on_block);
  stream->on_fill_ = std::move(on_fill);
  stream->on_error_ = std::move(on_error);
  {
    std::lock_guard lock(mutex_);
    streams_.push_back(stream);
  }
  // The host keeps its own reference, so destroying the handle marks the stream closed but does
  // not free it.
  return std::unique_ptr<AudioStream>(std::make_unique<FakeStreamHandle>(std::move(stream)));
}

}  // namespace murmelo::platform
