// What the pipeline needs of the desktop around it that it reaches through an interface of its own: text
// injection with the clipboard, and the language-model server's state for the "waking up" notice. The
// application plugs in the desktop adapters (desk.h); tests plug in fakes.
#pragma once

#include <optional>
#include <string>

#include "core/error.h"
#include "hotkeys/focused_app.h"

namespace murmelo::pipeline {

class Injector {
 public:
  virtual ~Injector() = default;
  // Pastes or types `text` into the focused window; `target` is the window the capture began in. A failed
  // clipboard write is told apart by `is_clipboard_write_failed`.
  virtual core::Status inject_text(const std::string& text,
                                   const std::optional<hotkeys::FocusedApp>& target) = 0;
  // Puts `text` on the clipboard without pasting.
  virtual core::Status copy_to_clipboard(const std::string& text) = 0;
  // What this application itself last put on the clipboard, if anything.
  virtual std::optional<std::string> last_clipboard_write() = 0;
};

// The built-in language-model server, as far as the "waking up" notice needs it.
class LlmServerProbe {
 public:
  virtual ~LlmServerProbe() = default;
  virtual bool is_installed() = 0;
  // Running now, decided without waiting: a start under way counts as not running.
  virtual bool is_running_now() = 0;
};

}  // namespace murmelo::pipeline
