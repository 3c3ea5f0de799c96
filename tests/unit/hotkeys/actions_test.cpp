/*
 * Calls the handlers from default_handlers directly on the test thread, with no forwarder or lane
 * in between. A test sets the state of a FakePipeline, calls the handler stored under an action,
 * then compares the calls the fake recorded and the lines LogCapture caught. LogCapture has to
 * exist before the handler runs, or its lines are missed. Grabber supplies the selection and
 * clipboard text that the read-aloud actions speak.
 */
#include "hotkeys/actions.h"

#include <gtest/gtest.h>

#include "fake_pipeline.h"
#include "log_capture.h"

namespace murmelo::hotkeys {
namespace {

using Mode = HotkeyPipeline::CaptureMode;
constexpr auto P = HotkeyEventKind::Pressed;
constexpr auto R = HotkeyEventKind::Released;

class Grabber final : public TextGrabber {
 public:
  std::optional<std::string> capture_selection() override { return selection; }
  std::optional<std::string> read_clipboard_text() override { return clipboard; }
  std::optional<std::string> selection, clipboard;
};

TEST(HotkeyActions, CaptureActionsByKindAndWhatRecords) {
  struct Case {
    HotkeyAction action;
    HotkeyEventKind kind;
    std::optional<Mode> recording;  // nullopt: idle
    std::vector<std::string> calls;
    std::string log;  // a line that must appear, or empty
  };
  const Case cases[] = {
      {HotkeyAction::Dictate, P, std::nullopt, {"begin Dictation +context"}, ""},
      {HotkeyAction::Dictate, P, Mode::Dictation, {"finish"}, ""},
      {HotkeyAction::Dictate, P, Mode::Sandbox, {"finish"}, ""},
      {HotkeyAction::Dictate,
       P,
       Mode::EditInstruction,
       {},
       "Dictate press ignored — EditInstruction capture in flight"},
      {HotkeyAction::Dictate, R, Mode::Dictation, {"finish"}, "Dictate Released → stop"},
      {HotkeyAction::Dictate, R, Mode::EditInstruction, {}, ""},
      {HotkeyAction::Dictate, R, std::nullopt, {}, ""},
      {HotkeyAction::EditMode, P, std::nullopt, {"begin EditInstruction"}, ""},
      {HotkeyAction::EditMode, P, Mode::EditInstruction, {"finish"}, ""},
      {HotkeyAction::EditMode,
       P,
       Mode::Dictation,
       {},
       "EditMode press ignored — Dictation capture in flight"},
      {HotkeyAction::EditMode, P, Mode::Sandbox, {}, "EditMode press ignored — Sandbox capture in flight"},
      {HotkeyAction::EditMode, R, Mode::EditInstruction, {"finish"}, "EditMode Released → stop"},
      {HotkeyAction::EditMode, R, Mode::Dictation, {}, ""},
      {HotkeyAction::StopSpeaking, P, std::nullopt, {"stop speech"}, "StopSpeaking fire"},
      {HotkeyAction::StopSpeaking, R, std::nullopt, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(hotkey_action_name(c.action)) + (c.kind == P ? " pressed" : " released"));
    testing::LogCapture logs;
    auto pipeline = std::make_shared<testing::FakePipeline>();
    // An idle row leaves the fake's mode at its Dictation default. The idle Dictate release row
    // therefore shows that the mode counts only while recording is set: it expects no "finish".
    pipeline->recording = c.recording.has_value();
    if (c.recording) pipeline->mode = *c.recording;
    auto handlers = default_handlers(std::make_shared<Grabber>(), nullptr);
    handlers.at(c.action)(c.kind, c.action, pipeline);
    EXPECT_EQ(pipeline->calls(), c.calls);
    // A row with calls but no log text leaves the log unchecked. Only a row with neither demands
    // silence, so an ignored release may not log a line.
    if (!c.log.empty()) {
      EXPECT_TRUE(logs.contains(c.log));
    } else if (c.calls.empty()) {
      EXPECT_TRUE(logs.lines().empty());
    }
  }
}

TEST(HotkeyActions, FailedStartIsLoggedAndClearsTheToggle) {
  testing::LogCapture logs;
  auto pipeline = std::make_shared<testing::FakePipeline>();
  // The fake records the begin call and then returns this error without setting recording, so the
  // pipeline is still idle for the Dictate press below.
  pipeline->begin_error = "no selection captured";
  int cleared = 0;
  auto handlers = default_handlers(std::make_shared<Grabber>(), [&] { ++cleared; });
  handlers.at(HotkeyAction::EditMode)(P, HotkeyAction::EditMode, pipeline);
  EXPECT_TRUE(logs.contains("WARN hotkey edit-mode action failed: no selection captured"));
  EXPECT_EQ(cleared, 1);
  // A start that took leaves the toggle to the capture.
  pipeline->begin_error.clear();
  handlers.at(HotkeyAction::Dictate)(P, HotkeyAction::Dictate, pipeline);
  EXPECT_EQ(cleared, 1);
  // The press before set recording in the fake, so this one finishes the capture, and the callback
  // runs again: 1 becomes 2.
  handlers.at(HotkeyAction::Dictate)(P, HotkeyAction::Dictate, pipeline);
  EXPECT_EQ(cleared, 2);
}

TEST(HotkeyActions, ReadAloudSpeaksWhatThereIs) {
  testing::LogCapture logs;
  auto pipeline = std::make_shared<testing::FakePipeline>();
  auto grabber = std::make_shared<Grabber>();
  auto handlers = default_handlers(grabber, nullptr);
  handlers.at(HotkeyAction::ReadSelection)(P, HotkeyAction::ReadSelection, pipeline);  // nothing selected
  grabber->selection = "picked";
  // Blank text still counts as text: the expected call is "speak " plus these three spaces, so
  // nothing is trimmed or skipped.
  grabber->clipboard = "   ";
  // A release must add nothing; otherwise "speak picked" would be in the list twice.
  handlers.at(HotkeyAction::ReadSelection)(R, HotkeyAction::ReadSelection, pipeline);
  handlers.at(HotkeyAction::ReadSelection)(P, HotkeyAction::ReadSelection, pipeline);
  handlers.at(HotkeyAction::ReadClipboard)(P, HotkeyAction::ReadClipboard, pipeline);
  EXPECT_EQ(pipeline->calls(), (std::vector<std::string>{"speak picked", "speak    "}));
  pipeline->speak_error = "TTS unavailable";
  handlers.at(HotkeyAction::ReadClipboard)(P, HotkeyAction::ReadClipboard, pipeline);
  EXPECT_TRUE(logs.contains("ReadClipboard fire"));
  EXPECT_TRUE(logs.contains("WARN hotkey read-clipboard action failed: TTS unavailable"));
}

}  // namespace
}  // namespace murmelo::hotkeys
