#include "audio/recorder.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/log.h"
#include "core/text_escape.h"
#include "core/thread.h"
#include "core/time.h"
#include "core/unicode.h"
#include "core/utf8.h"
#include "settings/data_dir.h"

namespace murmelo::audio {
namespace {

constexpr char kAlreadyRecording[] = "recording already in progress";
constexpr char kNotRecording[] = "not recording";
constexpr char kNoInputDevice[] = "no input device available";

// One channel or none: every sample is a mono sample. More: each frame of `channels` samples is summed in
// order and divided by the channel count, a short last frame included.
template <class T, class Convert>
std::vector<float> mix_to_mono(std::span<const T> block, uint16_t channels, Convert convert) {
  std::vector<float> mono;
  if (channels <= 1) {
    mono.reserve(block.size());
    for (const T s : block) mono.push_back(convert(s));
    return mono;
  }
  const std::size_t c = channels;
  const float divisor = static_cast<float>(channels);
  mono.reserve((block.size() + c - 1) / c);
  for (std::size_t start = 0; start < block.size(); start += c) {
    const std::size_t end = std::min(block.size(), start + c);
    float sum = 0.0f;
    for (std::size_t i = start; i < end; ++i) sum += convert(block[i]);
    mono.push_back(sum / divisor);
  }
  return mono;
}

float cap_reading(float v) { return std::isnan(v) ? 1.0f : std::min(v, 1.0f); }

void note_trouble(std::mutex& mutex, std::optional<std::string>& trouble, std::string text) {
  std::lock_guard lock(mutex);
  if (!trouble) trouble = std::move(text);
}

void handle_mono_block(BlockHandlerState& state, const std::vector<float>& mono) {
  const AudioLevel reading = measure_level(mono);
  CaptureShared& capture = *state.capture;
  {
    std::lock_guard lock(capture.wav_mutex);
    if (capture.wav_writer) {
      write_wav_samples(*capture.wav_writer, mono, capture.trouble_mutex, capture.write_trouble);
    }
  }
  if (capture.keep_samples) {
    std::lock_guard lock(capture.samples_mutex);
    capture.samples.insert(capture.samples.end(), mono.begin(), mono.end());
  }
  if (state.level_tx) {
    // Never wait for the UI: a full or closed channel costs the reading and one count.
    if (!state.level_tx->try_send(reading)) state.dropped_levels->fetch_add(1, std::memory_order_relaxed);
  }
}

platform::InputBlockHandler block_handler_for(platform::SampleFormat format, BlockHandlerState state) {
  switch (format) {
    case platform::SampleFormat::F32:
      return [state = std::move(state)](platform::InputBlock block) mutable {
        if (const auto* b = std::get_if<std::span<const float>>(&block)) input_block_f32(state, *b);
      };
    case platform::SampleFormat::I16:
      return [state = std::move(state)](platform::InputBlock block) mutable {
        if (const auto* b = std::get_if<std::span<const int16_t>>(&block)) input_block_i16(state, *b);
      };
    case platform::SampleFormat::U16:
      return [state = std::move(state)](platform::InputBlock block) mutable {
        if (const auto* b = std::get_if<std::span<const uint16_t>>(&block)) input_block_u16(state, *b);
      };
    default:
      return {};
  }
}

// Enough for any burst of captures within one millisecond; past it the folder is not ours to fill.
constexpr int kMaxNamesPerStamp = 1000;

// The capture's file, created new: a stamp already taken (two captures in one millisecond, or the clock set
// back onto an earlier capture's time) gets the next free counter suffix, so no recording is overwritten.
core::Result<core::WavWriter> create_recording(std::filesystem::path& path, uint32_t rate_hz) {
  const std::filesystem::path folder = path.parent_path();
  const std::string stamp = path.stem().string();
  for (int n = 1;; ++n) {
    core::Result<core::WavWriter> writer = core::WavWriter::create_new(path, rate_hz, 0600);
    if (writer || writer.error().os_code() != EEXIST || n == kMaxNamesPerStamp) return writer;
    path = folder / fmt::format("{}-{}.wav", stamp, n);
  }
}

}  // namespace

std::string_view capture_owner_name(CaptureOwner owner) {
  return owner == CaptureOwner::Pipeline ? "Pipeline" : "MicTest";
}

AudioLevel measure_level(std::span<const float> mono) {
  if (mono.empty()) return {};
  float sum_squares = 0.0f;
  float peak = 0.0f;
  for (const float x : mono) {
    sum_squares += x * x;
    const float magnitude = std::fabs(x);
    if (magnitude > peak) peak = magnitude;  // a NaN never compares greater
  }
  const float level = std::sqrt(sum_squares / static_cast<float>(mono.size()));
  return {cap_reading(level), cap_reading(peak)};
}

void write_wav_samples(core::WavWriter& writer, std::span<const float> mono, std::mutex& trouble_mutex,
                       std::optional<std::string>& write_trouble) {
  for (const float x : mono) {
    if (core::Status written = writer.write_sample(x); !written) {
      note_trouble(trouble_mutex, write_trouble, fmt::format("write: {}", written.error().to_string()));
      break;
    }
  }
  // Sizes in the header follow every block, so the file plays even if the capture never stops properly.
  if (core::Status flushed = writer.flush(); !flushed) {
    note_trouble(trouble_mutex, write_trouble, fmt::format("flush: {}", flushed.error().to_string()));
  }
}

void input_block_f32(BlockHandlerState& state, std::span<const float> block) {
  handle_mono_block(state, mix_to_mono(block, state.channels, [](float s) { return s; }));
}

void input_block_i16(BlockHandlerState& state, std::span<const int16_t> block) {
  handle_mono_block(
      state, mix_to_mono(block, state.channels, [](int16_t s) { return static_cast<float>(s) / 32767.0f; }));
}

void input_block_u16(BlockHandlerState& state, std::span<const uint16_t> block) {
  constexpr float kScale = 1.0f / 32768.0f;  // 2^-15, exact
  handle_mono_block(state, mix_to_mono(block, state.channels, [](uint16_t s) {
                      return static_cast<float>(static_cast<int32_t>(s) - 32768) * kScale;
                    }));
}

void input_stream_error(ErrorHandlerState& state, const platform::StreamError& error) {
  if (const uint64_t dropped = state.dropped_levels->load(std::memory_order_relaxed); dropped != 0) {
    core::log::warn(kAudioLogTarget,
                    fmt::format("audio: dropped {} level-meter updates — UI was not keeping up", dropped));
  }
  const std::string text = error.to_string();
  core::log::error(kAudioLogTarget, fmt::format("audio stream error: {}", text));
  {
    std::lock_guard lock(state.failure->mutex);
    if (!state.failure->error) state.failure->error = text;
  }
  // After the text: a reader that sees the flag finds the text.
  state.failure->failed.store(true, std::memory_order_release);
}

struct AudioRecorder::ActiveCapture {
  std::unique_ptr<platform::AudioStream> input_stream;
  std::filesystem::path wav_path;
  std::shared_ptr<CaptureShared> shared;
  uint32_t rate_hz = 0;
  CaptureOwner owner = CaptureOwner::Pipeline;
  uint64_t capture_id = 0;
};

// Streams of stopped captures, destroyed on a thread of the recorder's own: closing a stream's connection
// to the sound server takes a millisecond or more, which the stop, on the way from the key release to the
// pasted text, need not wait for. The stream has handed over its last block before it gets here.
struct AudioRecorder::StreamCloser {
  std::mutex mutex;
  std::condition_variable changed;
  // The last stop's stream until the thread has taken it; the next start waits until it is gone, so there is
  // never more than one.
  std::unique_ptr<platform::AudioStream> waiting;
  bool closing = false;  // the thread is destroying the stream it took
  bool ending = false;
  core::NamedThread thread;

  ~StreamCloser() {
    {
      std::lock_guard lock(mutex);
      ending = true;
    }
    changed.notify_all();
    thread.join();  // it closes the stream it was handed before it ends
  }

  // Makes the thread when there is none yet; without one, streams are closed by the stop itself.
  void ensure_thread() {
    std::lock_guard lock(mutex);
    if (thread.joinable()) return;
    auto made = core::NamedThread::start("audio-close", [this] { run(); });
    if (!made) {
      core::log::warn(kAudioLogTarget,
                      fmt::format("audio: streams close on the caller: {}", made.error().to_string()));
      return;
    }
    thread = std::move(made).value();
  }

  void close(std::unique_ptr<platform::AudioStream> stream) {
    {
      std::lock_guard lock(mutex);
      if (thread.joinable()) std::swap(waiting, stream);
    }
    changed.notify_all();
    stream.reset();  // still here when there is no thread
  }

  // Returns once the stream handed over is gone, so a new capture never opens beside an old one.
  void wait_closed() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return !waiting && !closing; });
  }

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return waiting != nullptr || ending; });
      if (!waiting) return;
      std::unique_ptr<platform::AudioStream> stream = std::move(waiting);
      closing = true;
      lock.unlock();
      stream.reset();
      lock.lock();
      closing = false;
      changed.notify_all();
    }
  }
};

AudioRecorder::AudioRecorder(std::shared_ptr<platform::AudioHost> host, core::Clock& clock)
    : host_(std::move(host)),
      clock_(clock),
      failure_(std::make_shared<StreamFailure>()),
      closer_(std::make_unique<StreamCloser>()) {}

AudioRecorder::~AudioRecorder() {
  // The stream goes first, so no handler touches the capture while it is torn down.
  if (state_) state_->input_stream.reset();
}

void AudioRecorder::set_level_sender(LevelSender tx) {
  std::optional<LevelSender> old;
  std::lock_guard lock(level_tx_mutex_);
  old = std::exchange(level_tx_, std::move(tx));
}

std::optional<CaptureOwner> AudioRecorder::capture_owner() const {
  std::lock_guard lock(state_mutex_);
  if (!state_) return std::nullopt;
  return state_->owner;
}

bool AudioRecorder::stream_failed() const { return failure_->failed.load(std::memory_order_acquire); }

std::optional<std::string> AudioRecorder::stream_error() const {
  std::lock_guard lock(failure_->mutex);
  return failure_->error;
}

core::Result<std::unique_ptr<platform::InputDevice>> AudioRecorder::choose_input_device(
    const std::optional<std::string>& wanted) {
  const std::string name = wanted ? core::unicode::trim(*wanted) : std::string();
  if (!name.empty()) {
    auto devices = host_->input_devices();
    if (devices) {
      for (std::unique_ptr<platform::InputDevice>& device : *devices) {
        const core::Result<std::string> device_name = device->name();
        if (!device_name) continue;
        if (core::utf8::ascii_equal_ignore_case(*device_name, name)) {
          core::log::info(kAudioLogTarget, fmt::format("audio: pinned input device `{}`", *device_name));
          return std::move(device);
        }
      }
    }
    core::log::warn(
        kAudioLogTarget,
        fmt::format("audio: configured input device `{}` not found — falling back to default", name));
  }
  std::unique_ptr<platform::InputDevice> device = host_->default_input_device();
  if (!device) return core::Error(kNoInputDevice);
  return device;
}

core::Status AudioRecorder::start_wav_capture(const std::optional<std::string>& device_name,
                                              CaptureOwner owner, uint64_t capture_id) {
  return start_capture(device_name, owner, true, capture_id);
}

core::Status AudioRecorder::start_level_capture(const std::optional<std::string>& device_name,
                                                CaptureOwner owner) {
  return start_capture(device_name, owner, false, 0);
}

core::Status AudioRecorder::start_capture(const std::optional<std::string>& device_name, CaptureOwner owner,
                                          bool keep_audio, uint64_t capture_id) {
  // The recorder is claimed before anything is opened or created: a start that loses to a concurrent one
  // touches neither the device nor the disk.
  {
    std::lock_guard lock(state_mutex_);
    if (state_ || starting_) return core::Error(kAlreadyRecording);
    starting_ = true;
  }
  struct Claim {
    AudioRecorder& recorder;
    ~Claim() {
      std::lock_guard lock(recorder.state_mutex_);
      recorder.starting_ = false;
    }
  } claim{*this};
  closer_->wait_closed();
  closer_->ensure_thread();
  failure_->failed.store(false, std::memory_order_release);
  {
    std::lock_guard lock(failure_->mutex);
    failure_->error.reset();
  }

  std::filesystem::path wav_path;
  if (keep_audio) {
    MURMELO_TRY_STATUS(settings::ensure_data_dirs());
    wav_path = settings::data_dir() / "recordings" / (core::recording_stamp(clock_.utc_now()) + ".wav");
  }

  MURMELO_TRY_ASSIGN(std::unique_ptr<platform::InputDevice> device, choose_input_device(device_name));
  const core::Result<platform::StreamConfig> config = device->default_input_config();
  if (!config) return config.error().context("default_input_config failed");

  auto capture = std::make_shared<CaptureShared>();
  capture->keep_samples = keep_audio;
  if (keep_audio) {
    // The user's voice: the owner's to hear only.
    core::Result<core::WavWriter> writer = create_recording(wav_path, config->rate_hz);
    if (!writer) return std::move(writer).error().context("create wav writer");
    // From here every failure drops `capture`, which finishes the file: an empty valid WAV file stays.
    capture->wav_writer.emplace(std::move(writer).value());
    capture->samples.reserve(static_cast<std::size_t>(config->rate_hz) * 60);
  }
  std::optional<LevelSender> level_tx;
  {
    std::lock_guard lock(level_tx_mutex_);
    level_tx = level_tx_;
  }

  const core::Result<std::string> name = device->name();
  core::log::info(kAudioLogTarget,
                  fmt::format("starting capture: device={}, rate={}Hz, channels={}, format={}, owner={}",
                              name ? fmt::format("Some({})", core::debug_quoted(*name)) : std::string("None"),
                              config->rate_hz, config->channels, platform::sample_format_name(config->format),
                              capture_owner_name(owner)));

  auto dropped_levels = std::make_shared<std::atomic<uint64_t>>(0);
  platform::InputBlockHandler on_block = block_handler_for(
      config->format, BlockHandlerState{capture, dropped_levels, config->channels, std::move(level_tx)});
  if (!on_block)
    return core::Error(
        fmt::format("unsupported sample format: {}", platform::sample_format_name(config->format)));
  platform::StreamErrorHandler on_error =
      [state = ErrorHandlerState{dropped_levels, failure_}](const platform::StreamError& error) mutable {
        input_stream_error(state, error);
      };

  core::Result<std::unique_ptr<platform::AudioStream>> stream =
      device->build_input_stream(*config, std::move(on_block), std::move(on_error));
  if (!stream) return std::move(stream).error().context("build_input_stream");
  if (core::Status played = (*stream)->play(); !played) {
    stream->reset();
    return std::move(played).error().context("stream.play");
  }

  auto active = std::make_unique<ActiveCapture>();
  active->input_stream = std::move(stream).value();
  active->wav_path = std::move(wav_path);
  active->shared = std::move(capture);
  active->rate_hz = config->rate_hz;
  active->owner = owner;
  active->capture_id = capture_id;
  std::lock_guard lock(state_mutex_);
  state_ = std::move(active);
  return {};
}

core::Result<CapturedAudio> AudioRecorder::stop_capture(CaptureOwner owner,
                                                        std::optional<uint64_t> capture_id) {
  std::unique_ptr<ActiveCapture> active;
  {
    std::lock_guard lock(state_mutex_);
    if (!state_) return core::Error(kNotRecording);
    if (state_->owner != owner) {
      return core::Error(fmt::format("recording owned by {}, not {} — leaving it running",
                                     capture_owner_name(state_->owner), capture_owner_name(owner)));
    }
    if (capture_id && state_->capture_id != *capture_id) {
      return core::Error(fmt::format("recording belongs to capture {}, not {} — leaving it running",
                                     state_->capture_id, *capture_id));
    }
    active = std::move(state_);
  }
  // Every block taken from the device is handed over and no handler runs from here on, so the samples are
  // whole and the locks below are free of handlers. The stream is closed later, off the caller's path.
  active->input_stream->stop();

  CaptureShared& capture = *active->shared;
  std::optional<std::string> trouble;
  {
    std::lock_guard lock(capture.trouble_mutex);
    trouble = std::exchange(capture.write_trouble, std::nullopt);
  }
  {
    std::lock_guard lock(capture.wav_mutex);
    std::optional<core::WavWriter> writer = std::exchange(capture.wav_writer, std::nullopt);
    if (writer) {
      if (core::Status finished = writer->finalize(); !finished) {
        const std::string text = finished.error().to_string();
        core::log::warn(kAudioLogTarget, fmt::format("wav finalize failed: {}", text));
        if (!trouble) trouble = fmt::format("finalize: {}", text);
      }
    }
  }
  std::vector<float> samples;
  {
    std::lock_guard lock(capture.samples_mutex);
    samples.swap(capture.samples);
  }
  closer_->close(std::move(active->input_stream));
  return CapturedAudio{std::move(active->wav_path), std::move(samples), active->rate_hz, std::move(trouble)};
}

}  // namespace murmelo::audio
