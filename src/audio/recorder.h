// The microphone recorder: one capture at a time, under the owner that started it, written to a 16-bit
// mono WAV file in the recordings folder and collected as mono float samples, with one level reading per
// delivered block offered to the level channel.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/channel.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/wav.h"
#include "platform/audio_host.h"

namespace murmelo::audio {

inline constexpr char kAudioLogTarget[] = "murmelo_lib::services::audio";

enum class CaptureOwner { Pipeline = 0, MicTest = 1 };

// "Pipeline" or "MicTest", as log lines and errors show an owner.
std::string_view capture_owner_name(CaptureOwner owner);

// One meter reading of one block: RMS then peak of its mono samples, each capped to 1.0.
struct AudioLevel {
  float level = 0.0f;
  float peak = 0.0f;
};

inline constexpr std::size_t kLevelChannelCapacity = 256;
using LevelSender = core::Sender<AudioLevel>;
using LevelReceiver = core::Receiver<AudioLevel>;

// What a stop hands back.
struct CapturedAudio {
  std::filesystem::path wav_path;
  std::vector<float> samples;
  uint32_t rate_hz = 0;
  std::optional<std::string> write_trouble;  // the first WAV write or finalisation failure
};

// Per-capture pieces shared by the running capture and its block handler; each has its own lock.
struct CaptureShared {
  std::mutex wav_mutex;
  std::optional<core::WavWriter> wav_writer;
  std::mutex trouble_mutex;
  std::optional<std::string> write_trouble;
  std::mutex samples_mutex;
  std::vector<float> samples;
  bool keep_samples = true;  // false: a capture that only meters collects nothing
};

// The recorder's stream-failure state, outliving captures.
struct StreamFailure {
  std::atomic<bool> failed{false};
  std::mutex mutex;
  std::optional<std::string> error;
};

// What a block handler holds.
struct BlockHandlerState {
  std::shared_ptr<CaptureShared> capture;
  std::shared_ptr<std::atomic<uint64_t>> dropped_levels;
  uint16_t channels = 0;
  std::optional<LevelSender> level_tx;
};

// What the error handler holds.
struct ErrorHandlerState {
  std::shared_ptr<std::atomic<uint64_t>> dropped_levels;
  std::shared_ptr<StreamFailure> failure;
};

// Block handlers per stream sample format: mix to mono, meter, append to the WAV file and the samples,
// offer the reading to the level channel without waiting.
void input_block_f32(BlockHandlerState& state, std::span<const float> block);
void input_block_i16(BlockHandlerState& state, std::span<const int16_t> block);
void input_block_u16(BlockHandlerState& state, std::span<const uint16_t> block);

// The reading of a block of mono samples: (0, 0) when empty; NaN caps to 1.0.
AudioLevel measure_level(std::span<const float> mono);

// Writes the mono samples as 16-bit PCM and flushes, noting the first failure of the capture in
// `write_trouble` (whose lock the caller does not hold).
void write_wav_samples(core::WavWriter& writer, std::span<const float> mono, std::mutex& trouble_mutex,
                       std::optional<std::string>& write_trouble);

// Logs the error, keeps the first error text of the capture, then raises the failure flag.
void input_stream_error(ErrorHandlerState& state, const platform::StreamError& error);

class AudioRecorder {
 public:
  // `clock` (its UTC time names the recordings) must outlive the recorder.
  AudioRecorder(std::shared_ptr<platform::AudioHost> host, core::Clock& clock);
  ~AudioRecorder();
  AudioRecorder(const AudioRecorder&) = delete;
  AudioRecorder& operator=(const AudioRecorder&) = delete;

  // Installs the level channel's sending end for the captures started from now on.
  void set_level_sender(LevelSender tx);

  // Opens the device (blocking the caller) and starts a capture, marked with the caller's `capture_id`.
  // Refused while any capture runs or starts.
  core::Status start_wav_capture(const std::optional<std::string>& device_name, CaptureOwner owner,
                                 uint64_t capture_id = 0);
  // As `start_wav_capture`, but the capture only meters: its audio goes to no file and no buffer, so nothing
  // of it is left behind by its stop, by another owner's start taking the device, or by a killed process.
  core::Status start_level_capture(const std::optional<std::string>& device_name, CaptureOwner owner);

  // Ends the capture if `owner` started it (and, with a `capture_id`, only the capture of that id) and hands
  // back its audio; a failed finish of the file is reported in `write_trouble`, not as a failure. The id
  // keeps a late clean-up of one capture from ending a newer capture of the same owner.
  core::Result<CapturedAudio> stop_capture(CaptureOwner owner,
                                           std::optional<uint64_t> capture_id = std::nullopt);

  // The owner of the running capture, nullopt when idle.
  std::optional<CaptureOwner> capture_owner() const;

  // Raised by the running capture's first and later stream errors; lowered at the next start.
  bool stream_failed() const;
  // The first stream error text of the last capture.
  std::optional<std::string> stream_error() const;

  // The device a start uses: the first listed device whose name matches the trimmed wanted name ignoring
  // ASCII case, else the default input device.
  core::Result<std::unique_ptr<platform::InputDevice>> choose_input_device(
      const std::optional<std::string>& wanted);

 private:
  struct ActiveCapture;
  struct StreamCloser;

  core::Status start_capture(const std::optional<std::string>& device_name, CaptureOwner owner,
                             bool keep_audio, uint64_t capture_id);

  std::shared_ptr<platform::AudioHost> host_;
  core::Clock& clock_;
  std::shared_ptr<StreamFailure> failure_;
  mutable std::mutex state_mutex_;
  std::unique_ptr<ActiveCapture> state_;
  bool starting_ = false;  // a start holds the recorder while it opens the device and the file
  std::mutex level_tx_mutex_;
  std::optional<LevelSender> level_tx_;
  std::unique_ptr<StreamCloser> closer_;  // first to go: it closes what it was handed before the rest goes
};

}  // namespace murmelo::audio
