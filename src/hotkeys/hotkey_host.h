// What the hotkey actions need of the layers above: the pipeline's capture and speech operations, and
// the application's overlay window. The pipeline and the application implement these.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/error.h"

namespace murmelo::hotkeys {

// The pipeline as the hotkey actions drive it.
class HotkeyPipeline {
 public:
  enum class CaptureMode { Dictation = 1, EditInstruction, Sandbox };

  virtual ~HotkeyPipeline() = default;

  virtual bool is_paused() const = 0;
  virtual bool is_recording() const = 0;
  // The mode of the capture in flight (meaningful while recording).
  virtual CaptureMode inflight_mode() const = 0;

  virtual core::Status begin_capture(CaptureMode mode, bool with_context) = 0;
  virtual core::Status finish_capture() = 0;
  // Replaces whatever is being read with `text`; blank text is ignored.
  virtual core::Status speak(const std::string& text) = 0;
  virtual void stop_speech() = 0;
};

const char* capture_mode_name(HotkeyPipeline::CaptureMode mode);

// The application around the hotkeys.
class HotkeyHost {
 public:
  virtual ~HotkeyHost() = default;
  // The pipeline once it is built; null before.
  virtual std::shared_ptr<HotkeyPipeline> pipeline() = 0;
  // Brings the overlay window up; must return at once (the work is posted to the window thread).
  virtual void request_overlay() = 0;
};

// Where the read-aloud actions get their text.
class TextGrabber {
 public:
  virtual ~TextGrabber() = default;
  // The text selected in the window in front, if one could be captured.
  virtual std::optional<std::string> capture_selection() = 0;
  // The clipboard's text, if it holds a non-empty one.
  virtual std::optional<std::string> read_clipboard_text() = 0;
};

}  // namespace murmelo::hotkeys
