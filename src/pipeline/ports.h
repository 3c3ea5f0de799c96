// What the pipeline needs of the desktop around it: the focused window, injection and the clipboard, the
// read-aloud service and the language-model server's state. The application plugs in the real services;
// tests plug in fakes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace murmelo {

// The window that had the keyboard focus: its class, title, the program's file name, and the window
// itself (`window` 0 when no window had the focus).
struct FocusedApp {
  std::string class_name;
  std::string title;
  std::string exe_name;
  uint64_t window = 0;
  bool operator==(const FocusedApp&) const = default;
};

class FocusProbe {
 public:
  virtual ~FocusProbe() = default;
  // A snapshot of the focused window now; never fails (unknown fields stay empty).
  virtual FocusedApp read_focused_app() = 0;
};

// The text of a failed clipboard write starts with this; the pipeline tells it apart from other failures.
inline constexpr std::string_view kClipboardUnavailablePrefix = "clipboard unavailable: ";
bool is_clipboard_write_failure(const Error& error);

class Injector {
 public:
  virtual ~Injector() = default;
  // Pastes or types `text` into the focused window; `target` is the window the capture began in.
  virtual Status inject_text(const std::string& text, const std::optional<FocusedApp>& target) = 0;
  // Puts `text` on the clipboard without pasting.
  virtual Status copy_to_clipboard(const std::string& text) = 0;
  // What this application itself last put on the clipboard, if anything.
  virtual std::optional<std::string> last_clipboard_write() = 0;
};

// The read-aloud side as the pipeline drives it.
class SpeechOutput {
 public:
  virtual ~SpeechOutput() = default;
  // Replaces whatever is being read with `text` (already known not to be blank).
  virtual Status speak(const std::string& text) = 0;
  // Stops the utterance playing and forgets the queued ones.
  virtual void stop_speech() = 0;
  // Stops the utterance playing; the queue is left alone.
  virtual void stop_playback() = 0;
  // Speech is playing now.
  virtual bool is_speaking() const = 0;
};

// The built-in language-model server, as far as the "waking up" notice needs it.
class LlmServerProbe {
 public:
  virtual ~LlmServerProbe() = default;
  virtual bool is_installed() = 0;
  // Running now, decided without waiting: a start under way counts as not running.
  virtual bool is_running_now() = 0;
};

}  // namespace murmelo
