// The recorder on the fake device layer: captures, owners, device choice, start failures and races.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "audio/recorder.h"
#include "log_capture.h"
#include "platform/audio_host_fake.h"
#include "test_support.h"

namespace murmelo::audio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LogCapture;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::wav_u32_at;

// 2026-03-15 14:22:33.026 UTC.
const core::Clock::UtcTime kStart =
    std::chrono::sys_days{std::chrono::year{2026} / 3 / 15} + 14h + 22min + 33s + 26ms + 400us;
// The name that kStart turns into: date, time of day, then three digits of milliseconds. The extra
// 400 us of kStart leave no trace in it. The clock of the fixture stands still, so a capture aims
// at this name until a test advances the clock.
constexpr char kFirstName[] = "20260315-142233-026.wav";

// The setup comes back without an error, and a test makes one step of the start fail by setting
// config_error, build_error or play_error on it. A name of nullopt stands for a device whose name
// cannot be read. The default is stereo, so a block of {0.5f, 0.5f} is one frame and yields one
// sample.
platform::FakeDeviceSetup device(std::optional<std::string> name,
                                 platform::StreamConfig config = {2, 48000, platform::SampleFormat::F32}) {
  platform::FakeDeviceSetup setup;
  setup.name = std::move(name);
  setup.config = config;
  return setup;
}

// The order of the members matters. home comes before env, which takes its path, and host and
// clock come before recorder, which is built from both. Destruction runs the other way round, so
// the recorder goes while its clock, the variable and the folder still exist.
class RecorderTest : public ::testing::Test {
 protected:
  // Members are initialised before this body runs, so host is already there although it is
  // declared further down.
  RecorderTest() { host->set_default_input(device("Built-in Mic")); }

  fs::path recordings() const { return home.path() / "recordings"; }
  // Asks the host anew at each call, so after another start this is the newer stream. A test that
  // needs the older one has to keep its own pointer.
  std::shared_ptr<platform::FakeStream> stream() const { return host->last_stream(); }

  TempDir home;
  ScopedEnv env{"MURMELO_HOME", home.path().string()};
  // Moves only by advance(): two captures in one test want the same file name unless the test
  // advances it between them.
  core::FakeClock clock{kStart};
  std::shared_ptr<platform::FakeAudioHost> host = std::make_shared<platform::FakeAudioHost>();
  AudioRecorder recorder{host, clock};
};

TEST_F(RecorderTest, CapturesMonoSamplesAndAPlayableWavNamedByTheStartTime) {
  LogCapture log;
  auto [tx, rx] = core::make_bounded<AudioLevel>(kLevelChannelCapacity);
  // Has to come before the start, since a capture takes the sender that is set when it starts.
  recorder.set_level_sender(std::move(tx));
  ASSERT_TRUE(recorder.start_wav_capture(std::nullopt, CaptureOwner::Pipeline));
  EXPECT_EQ(recorder.capture_owner(), CaptureOwner::Pipeline);
  EXPECT_TRUE(
      log.contains("INFO starting capture: device=Some(\"Built-in Mic\"), rate=48000Hz, channels=2, "
                   "format=F32, owner=Pipeline"));
  EXPECT_EQ(stream()->config(), (platform::StreamConfig{2, 48000, platform::SampleFormat::F32}));
  EXPECT_TRUE(stream()->playing());

  const fs::path wav = recordings() / kFirstName;
  // Two stereo frames, averaged to 0.5 and -0.25. At two bytes a sample that makes 4 data bytes,
  // the number expected at offset 40 of the header.
  ASSERT_TRUE(stream()->deliver_f32({0.5f, 0.5f, -0.25f, -0.25f}));
  // The file is playable mid-capture: its sizes follow every block.
  EXPECT_EQ(wav_u32_at(read_file(wav), 40), 4u);
  // The user's voice: no other local user may read it.
  EXPECT_EQ(fs::status(wav).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The one frame whose channels differ: (1.0 + 0.0) / 2 = 0.5 shows that the channels are
  // averaged and not that one of them is picked.
  ASSERT_TRUE(stream()->deliver_f32({1.0f, 0.0f}));
  // Two blocks were delivered, so two readings wait in the channel. try_recv does not block, and a
  // missing reading fails here instead of hanging the test.
  EXPECT_TRUE(rx.try_recv().ok());
  EXPECT_TRUE(rx.try_recv().ok());

  core::Result<CapturedAudio> audio = recorder.stop_capture(CaptureOwner::Pipeline);
  ASSERT_TRUE(audio);
  EXPECT_TRUE(stream()->released());
  EXPECT_EQ(recorder.capture_owner(), std::nullopt);
  EXPECT_EQ(audio->wav_path, wav);
  EXPECT_EQ(audio->samples, (std::vector<float>{0.5f, -0.25f, 0.5f}));
  EXPECT_EQ(audio->rate_hz, 48000u);
  EXPECT_EQ(audio->write_trouble, std::nullopt);

  const std::string bytes = read_file(wav);
  // The header takes 44 bytes, and the three mono samples take two bytes each.
  ASSERT_EQ(bytes.size(), 44u + 6u);
  EXPECT_EQ(bytes.substr(20, 4), std::string("\x01\x00\x01\x00", 4));  // PCM, one channel
  EXPECT_EQ(wav_u32_at(bytes, 24), 48000u);
  // Bytes per second: 48000 frames of 2 bytes.
  EXPECT_EQ(wav_u32_at(bytes, 28), 96000u);
  EXPECT_EQ(bytes.substr(32, 4), std::string("\x02\x00\x10\x00", 4));  // 2-byte frames, 16 bits
  // Samples are scaled by 32767 and cut toward zero: 0.5 gives 16383.5 and is stored as 16383,
  // -0.25 gives -8191.75 and is stored as -8191. Rounding to nearest would store -8192 instead.
  EXPECT_EQ(testing::wav_data_samples(bytes), (std::vector<int16_t>{16383, -8191, 16383}));
  // No block handler runs after the stop.
  EXPECT_FALSE(stream()->deliver_f32({0.1f, 0.1f}));
}

TEST_F(RecorderTest, OnlyTheStartingOwnerStopsAndNobodyStartsOverARunningCapture) {
  // Flattens the result to text so that refusals compare in one line. A stop that succeeds here
  // loses its audio, so the stop whose samples matter calls the recorder directly.
  const auto stop_error = [&](CaptureOwner owner) {
    core::Result<CapturedAudio> r = recorder.stop_capture(owner);
    return r ? std::string("ok") : r.error().to_string();
  };
  EXPECT_EQ(stop_error(CaptureOwner::Pipeline), "not recording");

  ASSERT_TRUE(recorder.start_wav_capture(std::nullopt, CaptureOwner::MicTest));
  // The running owner is refused like the other one: a second start is an error, not a silent
  // success.
  for (const CaptureOwner owner : {CaptureOwner::Pipeline, CaptureOwner::MicTest}) {
    core::Status again = recorder.start_wav_capture(std::nullopt, owner);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), "recording already in progress");
  }
  EXPECT_EQ(stop_error(CaptureOwner::Pipeline),
            "recording owned by MicTest, not Pipeline — leaving it running");
  // The refused starts opened nothing, and the refused stop left the stream delivering to its
  // owner.
  EXPECT_EQ(host->streams().size(), 1u);
  EXPECT_TRUE(stream()->deliver_f32({0.5f, 0.5f}));
  EXPECT_EQ(recorder.capture_owner(), CaptureOwner::MicTest);

  core::Result<CapturedAudio> audio = recorder.stop_capture(CaptureOwner::MicTest);
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->samples, std::vector<float>{0.5f});
  EXPECT_EQ(stop_error(CaptureOwner::MicTest), "not recording");
}

// A clean-up that names its capture never ends a newer capture of the same owner.
TEST_F(RecorderTest, AStopForAnotherCaptureLeavesTheRunningOneAlone) {
  // The third argument numbers the capture. A stop may name that number as well as the owner, and
  // then both have to fit.
  ASSERT_TRUE(recorder.start_wav_capture(std::nullopt, CaptureOwner::Pipeline, 8));
  // The owner is right and only the number is wrong, so the owner check alone would have let this
  // stop through.
  core::Result<CapturedAudio> stale = recorder.stop_capture(CaptureOwner::Pipeline, 7);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().to_string(), "recording belongs to capture 8, not 7 — leaving it running");
  EXPECT_TRUE(stream()->deliver_f32({0.5f, 0.5f}));
  core::Result<CapturedAudio> own = recorder.stop_capture(CaptureOwner::Pipeline, 8);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->samples, std::vector<float>{0.5f});
}

// Covers the way from the configured name to the device: trim it, treat a blank one as no choice,
// compare whole names, and take the default with a warning when nothing fits.
TEST_F(RecorderTest, InputDeviceChoiceTrimsAndIgnoresAsciiCaseOnly) {
  struct Case {
    std::optional<std::string> wanted;
    std::string chosen;
    std::string log_line;  // empty: neither the pinned nor the fallback line
  };
  // The name in the warning is the trimmed one: " Headset " is reported as `Headset`.
  const std::string fallback = "WARN audio: configured input device `";
  // Trimming knows the wide space U+3000, but case folding stops at ASCII: a small a-umlaut does
  // not find the device listed with the capital one. "MIC twin" fits two devices and gets the one
  // listed first. "usb microphone" passes over "USB Microphone 2", which is listed earlier,
  // because a matching start is not enough.
  const std::vector<Case> cases = {
      {std::nullopt, "Built-in Mic", ""},
      {"", "Built-in Mic", ""},
      {" \t\u3000", "Built-in Mic", ""},
      {"  usb microphone  ", "USB Microphone", "INFO audio: pinned input device `USB Microphone`"},
      {"MIC twin", "mic Twin", "INFO audio: pinned input device `mic Twin`"},
      {"\xC3\xA4mic", "Built-in Mic", fallback + "\xC3\xA4mic` not found — falling back to default"},
      {" Headset ", "Built-in Mic", fallback + "Headset` not found — falling back to default"},
  };
  // Stands first in the list, so the search has to step over a device without a readable name and
  // go on to the ones behind it.
  platform::FakeDeviceSetup unreadable = device(std::nullopt);
  host->set_inputs({unreadable, device("USB Microphone 2"), device("USB Microphone"), device("mic Twin"),
                    device("MIC TWIN"), device("\xC3\x84MIC")});
  for (const Case& c : cases) {
    // A new capture of the log for each case, so a line from an earlier start cannot satisfy or
    // spoil the checks below.
    LogCapture log;
    ASSERT_TRUE(recorder.start_wav_capture(c.wanted, CaptureOwner::Pipeline)) << c.chosen;
    EXPECT_EQ(stream()->device_name(), c.chosen) << c.log_line;
    // Needed before the next case, whose start would otherwise be refused as already in progress.
    ASSERT_TRUE(recorder.stop_capture(CaptureOwner::Pipeline));
    const bool pinned = log.contains("audio: pinned input device");
    const bool fell_back = log.contains("audio: configured input device");
    if (c.log_line.empty()) {
      EXPECT_FALSE(pinned || fell_back) << c.chosen;
    } else {
      EXPECT_TRUE(log.contains(c.log_line)) << c.log_line;
    }
    // Gives the next capture a file name of its own, since the name goes down to the millisecond.
    clock.advance(1ms);
  }
}

TEST_F(RecorderTest, DeviceListFailureFallsBackAndNoDefaultFails) {
  LogCapture log;
  // A list that cannot be read is treated like a list without the wanted device: same warning,
  // same fallback, and the start still succeeds.
  host->set_input_list_error("server gone");
  ASSERT_TRUE(recorder.start_wav_capture("USB Microphone", CaptureOwner::Pipeline));
  EXPECT_EQ(stream()->device_name(), "Built-in Mic");
  EXPECT_TRUE(log.contains(
      "WARN audio: configured input device `USB Microphone` not found — falling back to default"));
  // Without this stop the next start would fail for the running capture and not for the missing
  // device.
  ASSERT_TRUE(recorder.stop_capture(CaptureOwner::Pipeline));

  host->set_default_input(std::nullopt);
  core::Status start = recorder.start_wav_capture(std::nullopt, CaptureOwner::Pipeline);
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().to_string(), "no input device available");
}

// Lets the start fail at one step after another and checks what is left behind. Together the cases
// pin the order of the steps: read the device's config, create the file, check the sample format,
// build the stream, play it.
TEST_F(RecorderTest, FailedStartsReleaseEverythingAndLeaveTheRecorderIdle) {
  struct Case {
    std::string name;
    platform::FakeDeviceSetup setup;
    std::string error;
    // True from the moment the file is created: a later failure still finishes it as a valid WAV
    // without samples.
    bool leaves_empty_wav;
    // True where the failure comes after the build, so the host counts a stream that the recorder
    // then has to release.
    bool builds_stream;
  };
  platform::FakeDeviceSetup no_config = device("Mic");
  no_config.config_error = "device unplugged";
  platform::FakeDeviceSetup no_build = device("Mic");
  no_build.build_error = "stream refused";
  platform::FakeDeviceSetup no_play = device("Mic");
  no_play.play_error = "cannot start";
  const std::vector<Case> cases = {
      {"config", no_config, "default_input_config failed: device unplugged", false, false},
      {"i32", device("Mic", {1, 44100, platform::SampleFormat::I32}), "unsupported sample format: I32", true,
       false},
      {"f64", device("Mic", {1, 44100, platform::SampleFormat::F64}), "unsupported sample format: F64", true,
       false},
      {"build", no_build, "build_input_stream: stream refused", true, false},
      {"play", no_play, "stream.play: cannot start", true, true},
  };
  for (const Case& c : cases) {
    // The clock stands still, so each case wants the same name. With the old file in place the
    // recorder would move on to a numbered name and the checks below would read the earlier case's
    // file.
    fs::remove_all(recordings());
    // The host keeps counting streams over all cases, so the check compares with the number before
    // this start.
    const std::size_t streams_before = host->streams().size();
    host->set_default_input(c.setup);
    core::Status start = recorder.start_wav_capture(std::nullopt, CaptureOwner::Pipeline);
    ASSERT_FALSE(start) << c.name;
    EXPECT_EQ(start.error().to_string(), c.error);
    EXPECT_EQ(recorder.capture_owner(), std::nullopt) << c.name;
    EXPECT_EQ(host->streams().size(), streams_before + (c.builds_stream ? 1 : 0)) << c.name;
    // The cases before the last one build no stream, so there is none to look at until then.
    if (c.builds_stream) {
      EXPECT_TRUE(stream()->released()) << c.name;
    }
    if (c.leaves_empty_wav) {
      const std::string bytes = read_file(recordings() / kFirstName);
      // Just the header. The size at offset 4 leaves out the first 8 bytes of the file, hence 44 -
      // 8 = 36, and the data size at offset 40 is 0.
      ASSERT_EQ(bytes.size(), 44u) << c.name;
      EXPECT_EQ(wav_u32_at(bytes, 4), 36u) << c.name;
      EXPECT_EQ(wav_u32_at(bytes, 40), 0u) << c.name;
    } else {
      EXPECT_FALSE(fs::exists(recordings() / kFirstName)) << c.name;
    }
  }
  // A working device starts at once afterwards, so no failed start has left the recorder marked as
  // busy. The file of the last case is still there, which this start has to step around.
  host->set_default_input(device("Mic"));
  EXPECT_TRUE(recorder.start_wav_capture(std::nullopt, CaptureOwner::Pipeline));
}

// The start line is written before the format is refused, so the log shows what the device offered
// even though nothing is recorded.
TEST_F(RecorderTest, UnsupportedFormatIsNamedInTheStartLineFirst) {
  LogCapture log;
  host->set_default_input(device("Pro Interface", {8, 96000, platform::SampleFormat::I32}));
  ASSERT_FALSE(recorder.start_wav_capture(std::nullopt, CaptureOwner::MicTest));
  EXPECT_TRUE(
      log.contains("INFO starting capture: device=Some(\"Pro Interface\"), rate=96000Hz, channels=8, "
                   "format=I32, owner=MicTest"));
}

// A name that cannot be read does not stop the capture. The log shows a bare None where a known
// name appears quoted inside Some().
TEST_F(RecorderTest, UnreadableDeviceNameShowsAsNone) {
  LogCapture log;
  host->set_default_input(device(std::nullopt, {1, 16000, platform::SampleFormat::I16}));
  ASSERT_TRUE(recorder.start_wav_capture(std::nullopt, CaptureOwner::Pipeline));
  EXPECT_TRUE(log.contains(
      "INFO starting capture: device=None, rate=16000Hz, channels=1, format=I16, owner=Pipeline"));
}

TEST_F(RecorderTest, FolderAndFileFailuresAreReported) {
  // The recordings folder is a file: the folder error names it.
  testing::write_file(recordings(), "x");
  core::Status start = recorder.start_wav_capture(std::nullopt, CaptureOwner::Pipeline);
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().to_string(), "mkdir " + recordings().string() + ": File exists (os error 17)");

  // The file name and every numbered name after it are taken (here by folders): nothing is replaced.
  fs::remove(recordings());
  fs::create_directories(recordings() / kFirstName);
  // Takes the numbers 1 to 999 as well. One name left free would let the start succeed, so this
  // loop has to reach the last number the recorder tries.
  for (int n = 1; n < 1000; ++n)
    fs::create_directories(recordings() / ("20260315-142233-026-" + std::to_string(n) + ".wav"));
  start = recorder.start_wav_capture(std::nullopt, CaptureOwner::Pipeline);
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().to_string(), "create wav writer: File exists (os error 17)");
  // The cause stays a link of its own, with the system's error code.
  EXPECT_EQ(start.error().chain().size(), 2u);
  // message() gives the outer link alone, while to_string() above joined both links with a colon.
  // os_code() finds the number although it belongs to the inner link.
  EXPECT_EQ(start.error().message(), "create wav writer");
  EXPECT_EQ(start.error().os_code(), EEXIST);
  // The file is created before the stream is built, so a start that gets no file never opens the
  // device.
  EXPECT_TRUE(host->streams().empty());
}

// A recording never replaces what is at its name, not even through a link: the next free number is used.
TEST_F(RecorderTest, ATakenNameGetsTheNextFreeNumber) {
  testing::write_file(recordings() / kFirstName, "an earlier capture");
  // /dev/full refuses writes for want of space. Had the recorder opened its file through this
  // link, write_trouble below would carry that error.
  fs::create_symlink("/dev/full", recordings() / "20260315-142233-026-1.wav");
  ASSERT_TRUE(recorder.start_wav_capture(std::nullopt, CaptureOwner::Pipeline));
  ASSERT_TRUE(stream()->deliver_f32({0.5f, 0.5f}));
  core::Result<CapturedAudio> audio = recorder.stop_capture(CaptureOwner::Pipeline);
  ASSERT_TRUE(audio);
  // The plain name is taken by a file and number 1 by the link, so number 2 is the first free one.
  EXPECT_EQ(audio->wav_path, recordings() / "20260315-142233-026-2.wav");
  EXPECT_EQ(audio->write_trouble, std::nullopt);
  // The 44 bytes of the header and one sample of two bytes.
  EXPECT_EQ(read_file(audio->wav_path).size(), 46u);
  EXPECT_EQ(read_file(recordings() / kFirstName), "an earlier capture");
}

// A start that comes while another is still opening its stream is refused before it touches the device or
// the disk.
TEST_F(RecorderTest, AStartDuringAnotherStartIsRefusedWithoutTouchingTheWinnersFile) {
  core::Status inner;
  // Runs the second start from inside the first one's stream build. The refusal therefore has to
  // come at once: if it waited for the first start to finish, neither would ever return.
  host->set_on_next_build([&] { inner = recorder.start_wav_capture(std::nullopt, CaptureOwner::MicTest); });
  ASSERT_TRUE(recorder.start_wav_capture(std::nullopt, CaptureOwner::Pipeline));
  ASSERT_FALSE(inner);
  EXPECT_EQ(inner.error().to_string(), "recording already in progress");
  EXPECT_EQ(recorder.capture_owner(), CaptureOwner::Pipeline);

  const auto streams = host->streams();
  // The one stream is the outer start's. The refused start built none of its own.
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_TRUE(streams[0]->playing());
  EXPECT_TRUE(streams[0]->deliver_f32({0.5f, 0.5f}));
  // Header and one sample. Had the inner start opened the same file, the length or the header
  // would not fit.
  EXPECT_EQ(read_file(recordings() / kFirstName).size(), 46u);
  core::Result<CapturedAudio> audio = recorder.stop_capture(CaptureOwner::Pipeline);
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->wav_path, recordings() / kFirstName);
  EXPECT_EQ(audio->samples, std::vector<float>{0.5f});
  EXPECT_EQ(read_file(recordings() / kFirstName).size(), 46u);
  EXPECT_EQ(wav_u32_at(read_file(recordings() / kFirstName), 40), 2u);
}

TEST_F(RecorderTest, StreamFailureOutlivesTheStopUntilTheNextStart) {
  ASSERT_TRUE(recorder.start_wav_capture(std::nullopt, CaptureOwner::Pipeline));
  EXPECT_FALSE(recorder.stream_failed());
  // Two failures in a row: the first is kept, since the later one may just follow from it.
  ASSERT_TRUE(stream()->fail(platform::StreamError{platform::StreamError::Kind::BackendSpecific, "first"}));
  ASSERT_TRUE(stream()->fail(platform::StreamError{platform::StreamError::Kind::BackendSpecific, "second"}));
  EXPECT_TRUE(recorder.stream_failed());
  EXPECT_EQ(recorder.stream_error(), "first");
  // The recorder stops nothing by itself.
  EXPECT_TRUE(stream()->deliver_f32({0.5f, 0.5f}));
  // The stop succeeds and leaves the failure readable, so a caller may stop first and ask for the
  // cause afterwards.
  ASSERT_TRUE(recorder.stop_capture(CaptureOwner::Pipeline));
  EXPECT_TRUE(recorder.stream_failed());
  EXPECT_EQ(recorder.stream_error(), "first");

  // Cleared before anything is opened, even by a start that then fails.
  host->set_default_input(std::nullopt);
  ASSERT_FALSE(recorder.start_wav_capture(std::nullopt, CaptureOwner::Pipeline));
  EXPECT_FALSE(recorder.stream_failed());
  EXPECT_EQ(recorder.stream_error(), std::nullopt);
}

TEST_F(RecorderTest, ALevelSenderReachesTheCapturesStartedAfterIt) {
  ASSERT_TRUE(recorder.start_wav_capture(std::nullopt, CaptureOwner::Pipeline));
  auto [tx, rx] = core::make_bounded<AudioLevel>(kLevelChannelCapacity);
  recorder.set_level_sender(std::move(tx));
  ASSERT_TRUE(stream()->deliver_f32({0.5f, 0.5f}));
  // The capture was already running when the sender was set, so its block sends no reading there.
  EXPECT_EQ(rx.try_recv().status(), core::RecvStatus::Empty);
  ASSERT_TRUE(recorder.stop_capture(CaptureOwner::Pipeline));

  // Moves the second capture to a file name of its own.
  clock.advance(1s);
  ASSERT_TRUE(recorder.start_wav_capture(std::nullopt, CaptureOwner::Pipeline));
  ASSERT_TRUE(stream()->deliver_f32({0.5f, 0.5f}));
  core::RecvResult<AudioLevel> reading = rx.try_recv();
  ASSERT_TRUE(reading.ok());
  EXPECT_EQ(reading.value().level, 0.5f);
}

TEST_F(RecorderTest, AFailedFinishIsANoteNotAFailure) {
  // The stop succeeds in both cases and reports the disk trouble in write_trouble. What differs is
  // the step that fails first and so provides the note.
  struct Case {
    bool with_block;
    std::string trouble;
  };
  // With a block, its flush failed first and keeps its note; without, the finish's failure is the note.
  for (const Case& c : {Case{true, "flush: File too large (os error 27)"},
                        Case{false, "finalize: File too large (os error 27)"}}) {
    LogCapture log;
    // The clock stands still, so the file of the first case would otherwise occupy the name the
    // second one wants.
    fs::remove_all(recordings());
    fs::create_directories(recordings());
    // Not even the header fits under the file size limit.
    testing::FileSizeLimit limit(16);
    // Succeeds even though 16 bytes cannot hold the 44-byte header: the failed write shows up
    // later, at the flush after a block or at the finish.
    ASSERT_TRUE(recorder.start_wav_capture(std::nullopt, CaptureOwner::Pipeline));
    if (c.with_block) {
      ASSERT_TRUE(stream()->deliver_f32({0.5f, 0.5f}));
    }
    core::Result<CapturedAudio> audio = recorder.stop_capture(CaptureOwner::Pipeline);
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->write_trouble, c.trouble);
    // The samples are kept in memory, so the audio survives although the file is unusable.
    EXPECT_EQ(audio->samples.size(), c.with_block ? 1u : 0u);
    // Logged in both cases, also when the note in the result is the earlier one from the flush.
    EXPECT_TRUE(log.contains("WARN wav finalize failed: File too large (os error 27)"));
  }
}

// Holds back whoever waits on it until it is opened, at the latest when the last owner lets go of it.
class Gate {
 public:
  // The condition is checked before sleeping and after each wake-up, so an open() that came first
  // is not missed and a spurious wake-up does not let anyone through.
  void wait() {
    std::unique_lock lock(mutex_);
    opened_cv_.wait(lock, [&] { return open_; });
  }
  void open() {
    {
      // The flag changes under the mutex, so a waiter cannot check it, find it false and then fall
      // asleep after the notification has gone out.
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    // Sent after the lock is released, so the woken threads do not run straight into a held mutex.
    opened_cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_cv_;
  // Goes from false to true once and stays there, so calling open() twice does no harm, as happens
  // at the end of the test below.
  bool open_ = false;
};

// A stop hands back the whole capture once the stream is stopped, without waiting for it to close; a start
// right after waits until the old stream is closed, so two never run side by side, and then records anew.
TEST_F(RecorderTest, AStopLeavesTheClosingForLaterAndTheNextStartWaitsForIt) {
  ASSERT_TRUE(recorder.start_wav_capture(std::nullopt, CaptureOwner::Pipeline));
  // Kept apart from stream(), which names the second stream once the restart has gone through.
  const std::shared_ptr<platform::FakeStream> first = stream();
  ASSERT_TRUE(first->deliver_f32({0.5f, 0.5f, -0.25f, -0.25f}));
  auto gate = std::make_shared<Gate>();
  // The hook holds the gate by shared pointer, so the gate outlives the test's own variables if
  // the close runs late.
  first->set_on_close([gate] { gate->wait(); });
  // A future made by std::async blocks in its destructor until its task ends, which with a shut
  // gate would be never.
  std::future<core::Result<CapturedAudio>> stopped;
  std::future<core::Status> restarted;
  // Declared after the futures: whatever fails, the gate opens before they are waited for.
  struct OpenAtEnd {
    std::shared_ptr<Gate> gate;
    ~OpenAtEnd() { gate->open(); }
  } open_at_end{gate};

  // Runs on another thread so that a stop that waits for the close shows up as a timeout and not
  // as a test that hangs.
  stopped = std::async(std::launch::async, [&] { return recorder.stop_capture(CaptureOwner::Pipeline); });
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready) << "the stop waited for the stream to close";
  core::Result<CapturedAudio> audio = stopped.get();
  ASSERT_TRUE(audio) << audio.error().to_string();
  EXPECT_EQ(audio->samples, (std::vector<float>{0.5f, -0.25f}));
  EXPECT_EQ(wav_u32_at(read_file(audio->wav_path), 40), 4u);
  // Stopped but not yet closed: the stream takes no more blocks while its close is still held at
  // the gate.
  EXPECT_FALSE(first->deliver_f32({1.0f, 1.0f}));
  EXPECT_FALSE(first->closed());

  restarted = std::async(std::launch::async,
                         [&] { return recorder.start_wav_capture(std::nullopt, CaptureOwner::MicTest); });
  // The timeout is the expected result here, so this check costs its full 100 ms in a good run.
  EXPECT_EQ(restarted.wait_for(100ms), std::future_status::timeout)
      << "a start opened a stream beside one still closing";
  EXPECT_EQ(host->streams().size(), 1u);
  gate->open();
  ASSERT_EQ(restarted.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(restarted.get());
  EXPECT_TRUE(first->closed());
  // The second stream appears after the first has closed, which is the order the recorder keeps.
  ASSERT_EQ(host->streams().size(), 2u);
  ASSERT_TRUE(stream()->deliver_f32({0.125f, 0.125f}));
  core::Result<CapturedAudio> second = recorder.stop_capture(CaptureOwner::MicTest);
  ASSERT_TRUE(second);
  // One sample: nothing of the first capture carries over into the second.
  EXPECT_EQ(second->samples, std::vector<float>{0.125f});
}

}  // namespace
}  // namespace murmelo::audio
