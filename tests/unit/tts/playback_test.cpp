// Playback: the fill handlers (volume, channels, formats, the end of the queue), opening the output on the
// chosen device, and stopping.
#include "tts/playback.h"

#include <gtest/gtest.h>

#include <limits>

#include "log_capture.h"
#include "platform/audio_host_fake.h"
#include "tts/engine.h"

namespace murmelo::tts {
namespace {

using murmelo::testing::LogCapture;

// Holds a fill context with its own queue and flags, so the handlers can be called directly,
// without a device or a stream. The queue holds mono samples whatever the channel count.
struct Fill {
  explicit Fill(std::vector<float> queued, uint16_t channels = 2, float volume = 1.0f, bool done = false) {
    ctx.player = std::make_shared<TtsPlayer>();
    ctx.player->samples.assign(queued.begin(), queued.end());
    ctx.player->done = done;
    ctx.finished = std::make_shared<std::atomic<bool>>(false);
    ctx.volume = std::make_shared<std::atomic<float>>(volume);
    ctx.channels = channels;
  }
  template <class T>
  std::vector<T> run(size_t n, void (*fill)(const FillContext&, std::span<T>)) {
    // The buffer starts out as 123, so a value the handler failed to write shows up in the
    // comparison.
    std::vector<T> out(n, T{123});
    fill(ctx, out);
    return out;
  }
  std::vector<float> f32(size_t n) { return run<float>(n, fill_output_f32); }
  FillContext ctx;
};

TEST(TtsPlayback, EachMonoSampleFillsAFrameScaledByTheVolume) {
  Fill stereo({0.5f, -0.25f, 1.5f}, 2, 0.5f);
  // Five values on a stereo device: two frames and a last single value of silence.
  EXPECT_EQ(stereo.f32(5), (std::vector<float>{0.25f, 0.25f, -0.125f, -0.125f, 0.0f}));
  // The fifth value was not a whole frame, so it took no sample and the third one waits for the
  // next fill.
  EXPECT_EQ(stereo.ctx.player->samples.size(), 1u);
  EXPECT_EQ(stereo.f32(4), (std::vector<float>{0.75f, 0.75f, 0.0f, 0.0f}));  // then silence, queue empty

  // The handler limits the shared volume to 0 to 1 when it reads it, and NaN counts as silence.
  const std::pair<float, float> volumes[] = {
      {2.0f, 1.0f}, {-1.0f, 0.0f}, {std::numeric_limits<float>::quiet_NaN(), 0.0f}};
  for (const auto& [cell, scale] : volumes) {
    Fill f({0.5f}, 1, cell);
    EXPECT_EQ(f.f32(1), (std::vector<float>{0.5f * scale})) << cell;
  }
  Fill no_channels({0.5f, 0.25f}, 0);
  EXPECT_EQ(no_channels.f32(2), (std::vector<float>{0.5f, 0.25f}));  // counted as one channel
}

TEST(TtsPlayback, SixteenBitFormatsClipAndFloatDoesNot) {
  const std::vector<float> queued = {1.5f, -2.0f, 0.5f, -0.5f, 0.0f};
  Fill f(queued, 1);
  EXPECT_EQ(f.f32(5), queued);
  Fill i16(queued, 1);
  // Values are clipped to -1 to 1, scaled by 32767 and truncated toward zero: 0.5 gives 16383.5
  // and so 16383. The lowest result is therefore -32767, not -32768.
  EXPECT_EQ(i16.run<int16_t>(5, fill_output_i16), (std::vector<int16_t>{32767, -32767, 16383, -16383, 0}));
  Fill u16(queued, 1);
  // The unsigned format adds 32768 after truncating, so -0.5 gives 32768 - 16383 = 16385.
  // Truncating after the shift would give 16384.
  EXPECT_EQ(u16.run<uint16_t>(5, fill_output_u16), (std::vector<uint16_t>{65535, 1, 49151, 16385, 32768}));
}

TEST(TtsPlayback, StopFlagWritesSilenceInEveryFormat) {
  Fill f({0.5f, 0.5f}, 1);
  f.ctx.stop.cancel();
  EXPECT_EQ(f.f32(2), (std::vector<float>{0.0f, 0.0f}));
  EXPECT_EQ(f.run<int16_t>(2, fill_output_i16), (std::vector<int16_t>{0, 0}));
  // Silence in the unsigned format is the middle of its range; zeros would be a full negative
  // swing.
  EXPECT_EQ(f.run<uint16_t>(2, fill_output_u16), (std::vector<uint16_t>{32768, 32768}));
  EXPECT_EQ(f.ctx.player->samples.size(), 2u);  // nothing taken
}

TEST(TtsPlayback, FinishedOnceTheRunIsDoneAndTheQueueRanDry) {
  Fill f({0.1f, 0.2f, 0.3f}, 1);
  // Four values are asked of three samples, so this fill runs the queue dry.
  f.f32(4);
  EXPECT_FALSE(f.ctx.finished->load());  // dry, but the run may append more
  f.ctx.player->samples.assign({0.1f, 0.2f});
  f.ctx.player->done = true;
  f.f32(1);
  EXPECT_FALSE(f.ctx.finished->load());  // done, one sample left
  f.f32(1);
  // The fill that takes the last sample sets the flag itself; no further, silent fill is needed.
  EXPECT_TRUE(f.ctx.finished->load());
}

platform::FakeDeviceSetup device(std::optional<std::string> name,
                                 platform::StreamConfig config = {2, 48000, platform::SampleFormat::F32}) {
  platform::FakeDeviceSetup d;
  d.name = std::move(name);
  d.config = config;
  return d;
}

// `field` points to the error member to set, so one helper can make whichever step of opening the
// test names fail.
platform::FakeDeviceSetup failing(platform::StreamConfig config,
                                  std::optional<std::string> platform::FakeDeviceSetup::*field,
                                  std::string error) {
  platform::FakeDeviceSetup d = device("D", config);
  d.*field = std::move(error);
  return d;
}

// Owns the fake host and the cells that opening an output needs. Repeated opens on one Output
// share the same volume, stop and finished flags.
struct Output {
  Output() {
    volume = std::make_shared<std::atomic<float>>(1.0f);
    finished = std::make_shared<std::atomic<bool>>(false);
  }
  core::Result<OpenedOutput> open(const std::optional<std::string>& name) {
    return open_output(host, name, volume, stop, finished);
  }
  platform::FakeAudioHost host;
  VolumeCell volume;
  FinishedFlag finished;
  core::CancelFlag stop;
};

TEST(TtsPlayback, OpensTheNamedDeviceElseTheDefault) {
  Output o;
  // The nameless device stands before "USB", so the search by name has to pass over it and go on.
  o.host.set_outputs(
      {device("Speakers"), device(std::nullopt), device("USB", {1, 16000, platform::SampleFormat::I16})});
  o.host.set_default_output(device("Speakers"));
  LogCapture log;

  // The spaces around the wanted name are trimmed before it is compared.
  OpenedOutput usb = o.open(" USB ").value();
  EXPECT_EQ(o.host.last_stream()->device_name(), "USB");
  EXPECT_EQ(usb.config, (platform::StreamConfig{1, 16000, platform::SampleFormat::I16}));
  EXPECT_TRUE(o.host.last_stream()->playing());
  usb.player->samples.push_back(0.5f);
  // A sample pushed through the returned player comes out of the stream, so both share one queue.
  // The I16 configuration chose the matching handler: 0.5 * 32767 truncates to 16383.
  EXPECT_EQ(o.host.last_stream()->fill_i16(1), (std::vector<int16_t>{16383}));

  OpenedOutput other = o.open("usb").value();  // capitals count
  EXPECT_EQ(o.host.last_stream()->device_name(), "Speakers");
  EXPECT_TRUE(log.contains("WARN tts: output device \"usb\" not found — falling back to the system default"));
  OpenedOutput plain = o.open(std::nullopt).value();
  EXPECT_EQ(o.host.last_stream()->device_name(), "Speakers");
}

TEST(TtsPlayback, OutputErrors) {
  // The cases follow the steps of opening: find the device, read its configuration, check the
  // format, build the stream, start it. Each error text tells which step failed.
  const struct {
    const char* name;
    std::optional<platform::FakeDeviceSetup> device;
    std::string error;
  } cases[] = {
      {"no default device", std::nullopt, "no default output device"},
      {"configuration", failing({}, &platform::FakeDeviceSetup::config_error, "no config"),
       "default_output_config: no config"},
      {"format", device("D", {2, 48000, platform::SampleFormat::I32}),
       "unsupported output sample format: I32"},
      {"build",
       failing({2, 48000, platform::SampleFormat::F32}, &platform::FakeDeviceSetup::build_error, "busy"),
       "build_output_stream: busy"},
      {"play",
       failing({2, 48000, platform::SampleFormat::U16}, &platform::FakeDeviceSetup::play_error, "gone"),
       "output stream play: gone"},
  };
  for (const auto& c : cases) {
    Output o;
    o.host.set_default_output(c.device);
    const core::Result<OpenedOutput> opened = o.open(std::nullopt);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().to_string(), c.error) << c.name;
    // When starting fails, the stream has already been built and must still be let go. Where no
    // stream came about, the loop has nothing to check.
    for (const auto& stream : o.host.streams()) EXPECT_TRUE(stream->released()) << c.name;
  }
}

TEST(TtsPlayback, StopPlaybackSilencesEmptiesAndCloses) {
  auto host = std::make_shared<platform::FakeAudioHost>();
  host->set_default_output(device("D", {1, 24000, platform::SampleFormat::F32}));
  // Neither folder needs to exist, since opening and stopping an output loads no model.
  TtsEngine engine("/nowhere/onnx", "/nowhere/voice_styles", host);
  engine.stop_playback();  // nothing playing: nothing happens

  core::CancelFlag stop;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  OpenedOutput out = engine.open_output(stop, finished).value();
  // The player is kept here because the playback is handed over to the engine, and the test looks
  // at the queue after the stop.
  std::shared_ptr<TtsPlayer> player = out.player;
  player->samples.assign(100, 0.5f);
  // The callback tells whether this playback is still the wanted one; true lets it become the
  // current one.
  EXPECT_TRUE(engine.install_playback(TtsPlayback{std::move(out.stream), stop, player}, [] { return true; }));
  engine.stop_playback();
  // The engine cancelled its own copy of the flag, and this one sees it because copies share their
  // state.
  EXPECT_TRUE(stop.is_cancelled());
  EXPECT_TRUE(player->samples.empty());
  EXPECT_TRUE(host->last_stream()->released());
  player->samples.push_back(0.5f);  // a run still appending is never heard
  EXPECT_TRUE(host->last_stream()->fill_f32(1).empty());
  // Stopping a second time finds nothing installed and does no harm.
  engine.stop_playback();
}

TEST(TtsPlayback, InstallingOverAnotherPlaybackStopsIt) {
  auto host = std::make_shared<platform::FakeAudioHost>();
  host->set_default_output(device("D", {1, 24000, platform::SampleFormat::F32}));
  TtsEngine engine("/nowhere/onnx", "/nowhere/voice_styles", host);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  core::CancelFlag first_stop;
  OpenedOutput first = engine.open_output(first_stop, finished).value();
  // Each output gets its own stop flag. With a shared one, stopping the first playback would
  // silence the second as well.
  core::CancelFlag second_stop;
  OpenedOutput second = engine.open_output(second_stop, finished).value();
  const auto newest = [] { return true; };
  EXPECT_TRUE(
      engine.install_playback(TtsPlayback{std::move(first.stream), first_stop, first.player}, newest));
  EXPECT_TRUE(
      engine.install_playback(TtsPlayback{std::move(second.stream), second_stop, second.player}, newest));
  EXPECT_TRUE(first_stop.is_cancelled());
  EXPECT_FALSE(second_stop.is_cancelled());
  // The fake host lists its streams in the order they were opened, so 0 is the first output and 1
  // the second.
  EXPECT_TRUE(host->streams()[0]->released());
  EXPECT_FALSE(host->streams()[1]->released());

  // An output overtaken while it was opened is stopped instead, and the current one plays on.
  core::CancelFlag late_stop;
  OpenedOutput late = engine.open_output(late_stop, finished).value();
  // The callback answers false, so the engine refuses the new output, cancels its flag and closes
  // its stream without touching the installed one.
  EXPECT_FALSE(engine.install_playback(TtsPlayback{std::move(late.stream), late_stop, late.player},
                                       [] { return false; }));
  EXPECT_TRUE(late_stop.is_cancelled());
  EXPECT_TRUE(host->streams()[2]->released());
  EXPECT_FALSE(host->streams()[1]->released());
}

}  // namespace
}  // namespace murmelo::tts
