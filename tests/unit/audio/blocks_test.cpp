// The block handlers and the error handler of an input stream, driven directly.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "audio/recorder.h"
#include "log_capture.h"
#include "test_support.h"

namespace murmelo::audio {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::TempDir;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// NaN compares unequal to itself, so the NaN case needs its own test; equal infinities pass
// through ==.
bool same_float(float a, float b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

void expect_same_floats(const std::vector<float>& got, const std::vector<float>& want,
                        const std::string& what) {
  // ASSERT leaves this helper, not the calling test, which is enough to keep the loop from
  // indexing past the shorter vector.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_TRUE(same_float(got[i], want[i])) << what << " [" << i << "] " << got[i];
}

// One block handler with its capture state, a WAV file in a temporary folder and a level channel.
struct Harness {
  // The writer gets no channel count because the handler mixes each frame down to mono before it
  // writes.
  explicit Harness(uint16_t channels, std::size_t level_capacity = kLevelChannelCapacity) {
    auto channel = core::make_bounded<AudioLevel>(level_capacity);
    rx = std::move(channel.second);
    state.capture = std::make_shared<CaptureShared>();
    state.capture->wav_writer.emplace(core::WavWriter::create(wav_path(), 48000).value());
    state.dropped_levels = std::make_shared<std::atomic<uint64_t>>(0);
    state.channels = channels;
    state.level_tx = std::move(channel.first);
  }

  fs::path wav_path() const { return dir.path() / "out.wav"; }
  std::vector<float> samples() const { return state.capture->samples; }
  std::vector<int16_t> wav_samples() const {
    return testing::wav_data_samples(testing::read_file(wav_path()));
  }
  uint64_t dropped() const { return state.dropped_levels->load(); }

  // Members are destroyed in reverse order, so the state, with its hold on the open WAV writer,
  // goes before the folder that contains the file.
  TempDir dir;
  BlockHandlerState state;
  LevelReceiver rx;
};

// One input block with its expected results. The test feeds i16 if it is filled, else u16, else
// f32, so a case fills in one list at most; an empty wav means the file's samples are not
// compared.
struct BlockCase {
  std::string name;
  uint16_t channels;
  std::vector<float> f32;
  std::vector<int16_t> i16;
  std::vector<uint16_t> u16;
  std::vector<float> mono;
  std::vector<int16_t> wav;
  std::optional<AudioLevel> reading;  // checked when given
};

// A WAV value is the mono value clamped to ±1, times 32767, truncated: 0.5 gives 16383.5 and so
// 16383, while i16 -32768 becomes -1.0000305 and is written as -32767. u16 65535 becomes 32767 /
// 32768, which writes 32766. The level is the root mean square, capped at 1: the stereo frames mix
// to 0 and 1, giving sqrt(1 / 2). The lone 0.75 in a three-channel frame still divides by 3.
TEST(InputBlocks, ConvertMixMeterAndWrite) {
  const std::vector<BlockCase> cases = {
      {"stereo f32",
       2,
       {0.5f, -0.5f, 1.0f, 1.0f},
       {},
       {},
       {0.0f, 1.0f},
       {0, 32767},
       AudioLevel{std::sqrt(0.5f), 1.0f}},
      {"three channels, short last frame divided by 3",
       3,
       {0.3f, 0.6f, 0.9f, -0.3f, -0.6f, -0.9f, 0.75f},
       {},
       {},
       {(0.3f + 0.6f + 0.9f) / 3.0f, (-0.3f + -0.6f + -0.9f) / 3.0f, 0.75f / 3.0f},
       {},
       std::nullopt},
      {"i16 divides by 32767",
       1,
       {},
       {-32768, 32767, 0},
       {},
       {-32768.0f / 32767.0f, 1.0f, 0.0f},
       {-32767, 32767, 0},
       std::nullopt},
      {"i16 -32768 caps the peak", 1, {}, {-32768}, {}, {-1.0000305f}, {-32767}, AudioLevel{1.0f, 1.0f}},
      {"u16 centred on 32768",
       1,
       {},
       {},
       {0, 32768, 65535},
       {-1.0f, 0.0f, 32767.0f / 32768.0f},
       {-32767, 0, 32766},
       std::nullopt},
      {"truncation toward zero", 1, {0.5f, -0.5f}, {}, {}, {0.5f, -0.5f}, {16383, -16383}, std::nullopt},
      {"NaN writes 0, caps the level, leaves the peak",
       1,
       {kNaN, 0.5f},
       {},
       {},
       {kNaN, 0.5f},
       {0, 16383},
       AudioLevel{1.0f, 0.5f}},
      {"infinities clamp", 1, {kInf, -kInf}, {}, {}, {kInf, -kInf}, {32767, -32767}, AudioLevel{1.0f, 1.0f}},
      {"no channels is mono",
       0,
       {0.25f, -0.25f},
       {},
       {},
       {0.25f, -0.25f},
       {8191, -8191},
       AudioLevel{0.25f, 0.25f}},
      {"empty block still sends (0, 0)", 2, {}, {}, {}, {}, {}, AudioLevel{0.0f, 0.0f}},
  };
  for (const BlockCase& c : cases) {
    Harness h(c.channels);
    if (!c.i16.empty()) {
      input_block_i16(h.state, c.i16);
    } else if (!c.u16.empty()) {
      input_block_u16(h.state, c.u16);
    } else {
      input_block_f32(h.state, c.f32);
    }
    expect_same_floats(h.samples(), c.mono, c.name);
    if (!c.wav.empty()) {
      EXPECT_EQ(h.wav_samples(), c.wav) << c.name;
    }
    // Flushed after every block: the header already counts what was written.
    const std::string bytes = testing::read_file(h.wav_path());
    // Offset 40 holds the data size, two bytes per mono sample, and offset 4 the RIFF size, which
    // is the 44-byte header less 8 plus the data. The stereo case mixes four values to two
    // samples, so these read 4 and 40.
    EXPECT_EQ(testing::wav_u32_at(bytes, 40), 2 * c.mono.size()) << c.name;
    EXPECT_EQ(testing::wav_u32_at(bytes, 4), 36 + 2 * c.mono.size()) << c.name;
    auto reading = h.rx.try_recv();
    ASSERT_TRUE(reading.ok()) << c.name;
    if (c.reading) {
      EXPECT_EQ(reading.value().level, c.reading->level) << c.name;
      EXPECT_EQ(reading.value().peak, c.reading->peak) << c.name;
    }
    // A second receive finds nothing: a block sends exactly one reading, even when it is empty.
    EXPECT_EQ(h.rx.try_recv().status(), core::RecvStatus::Empty) << c.name;
  }
}

TEST(InputBlocks, BlocksAppendInOrder) {
  Harness h(1);
  input_block_f32(h.state, std::vector<float>{0.1f, 0.2f});
  // The empty block must leave no stray sample in memory or in the file. In the file 0.1 × 32767 =
  // 3276.7 truncates to 3276.
  input_block_f32(h.state, std::vector<float>{});
  input_block_f32(h.state, std::vector<float>{0.3f});
  EXPECT_EQ(h.samples(), (std::vector<float>{0.1f, 0.2f, 0.3f}));
  EXPECT_EQ(h.wav_samples(), (std::vector<int16_t>{3276, 6553, 9830}));
}

TEST(InputBlocks, FullClosedOrMissingChannelCostsOnlyTheReading) {
  // Full: 256 readings waiting.
  Harness full(1);
  // Nothing receives here, so 256 blocks fill the default capacity without a loss and the next one
  // finds no room. The send must not wait for space, or the handler would hang on this single
  // thread.
  for (int i = 0; i < 256; ++i) input_block_f32(full.state, std::vector<float>{0.5f});
  EXPECT_EQ(full.dropped(), 0u);
  input_block_f32(full.state, std::vector<float>{0.25f});
  EXPECT_EQ(full.dropped(), 1u);
  EXPECT_EQ(full.samples().size(), 257u);
  EXPECT_EQ(full.wav_samples().size(), 257u);

  // Closed: the forwarder is gone.
  Harness closed(1);
  // Replacing the receiver closes the old end of the channel; a send that fails for this reason is
  // counted as dropped, just like one to a full channel.
  closed.rx = LevelReceiver();
  input_block_f32(closed.state, std::vector<float>{0.5f});
  EXPECT_EQ(closed.dropped(), 1u);
  EXPECT_EQ(closed.samples().size(), 1u);

  // No sender installed: nothing is sent and nothing is counted.
  Harness none(1);
  none.state.level_tx.reset();
  input_block_f32(none.state, std::vector<float>{0.5f});
  EXPECT_EQ(none.dropped(), 0u);
  // With the sender gone the receiver sees Closed rather than a reading, so nothing was queued
  // either.
  EXPECT_EQ(none.rx.try_recv().status(), core::RecvStatus::Closed);
}

TEST(InputBlocks, WithoutAWriterBlocksAreStillCollectedAndMetered) {
  Harness h(1);
  h.state.capture->wav_writer.reset();
  input_block_f32(h.state, std::vector<float>{0.5f});
  EXPECT_EQ(h.samples(), std::vector<float>{0.5f});
  EXPECT_TRUE(h.rx.try_recv().ok());
}

TEST(InputBlocks, OnlyTheFirstWavFailureIsNotedAndTheCaptureGoesOn) {
  struct Case {
    std::size_t block_samples;
    std::string trouble;
  };
  // A small block fails only at the flush; a block larger than the write buffer fails while writing.
  for (const Case& c : {Case{10, "flush: No space left on device (os error 28)"},
                        Case{5000, "write: No space left on device (os error 28)"}}) {
    Harness h(1);
    // On Linux /dev/full can be opened, but writes to it fail with ENOSPC, error 28. Creating the
    // writer still succeeds, so the failure first shows in the handler.
    h.state.capture->wav_writer.emplace(core::WavWriter::create("/dev/full", 48000).value());
    const std::vector<float> block(c.block_samples, 0.25f);
    input_block_f32(h.state, block);
    // The second block meets the same full device, yet the text stays that of the first failure,
    // both blocks reach samples, and the writer remains in place.
    input_block_f32(h.state, block);
    EXPECT_EQ(h.state.capture->write_trouble, c.trouble) << c.block_samples;
    EXPECT_EQ(h.samples().size(), 2 * c.block_samples);
    EXPECT_TRUE(h.state.capture->wav_writer.has_value());
  }
}

TEST(InputStreamError, KeepsTheFirstTextAndRaisesTheFlagEachTime) {
  LogCapture log;
  ErrorHandlerState state{std::make_shared<std::atomic<uint64_t>>(0), std::make_shared<StreamFailure>()};
  input_stream_error(state, platform::StreamError{platform::StreamError::Kind::DeviceNotAvailable, ""});
  EXPECT_TRUE(state.failure->failed.load());
  // Cleared by hand so that the second error has to raise the flag again, while the stored text
  // stays that of the first.
  state.failure->failed.store(false);
  input_stream_error(state,
                     platform::StreamError{platform::StreamError::Kind::BackendSpecific, "later trouble"});
  EXPECT_TRUE(state.failure->failed.load());
  EXPECT_EQ(state.failure->error, "the audio device is no longer available");
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"ERROR audio stream error: the audio device is no longer available",
                                      "ERROR audio stream error: later trouble"}));

  // A new capture holds just the lines logged from here on. The drop warning comes before the
  // error and is absent while the count is zero, as above; the handler reads the count without
  // resetting it.
  LogCapture dropped_log;
  state.dropped_levels->store(3);
  input_stream_error(state, platform::StreamError{platform::StreamError::Kind::BackendSpecific, "again"});
  EXPECT_EQ(dropped_log.lines(),
            (std::vector<std::string>{" WARN audio: dropped 3 level-meter updates — UI was not keeping up",
                                      "ERROR audio stream error: again"}));
  EXPECT_EQ(state.dropped_levels->load(), 3u);
}

}  // namespace
}  // namespace murmelo::audio
