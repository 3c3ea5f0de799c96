// Reading what the user selected, and the clipboard's text. Selection capture sends Ctrl+C to the window
// in front and puts the user's clipboard back afterwards; in a terminal, where Ctrl+C interrupts the
// running program, it reads the primary selection (what is highlighted) instead.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "hotkeys/hotkey_host.h"
#include "hotkeys/injection.h"

namespace murmelo::hotkeys {

// The selected text, when a non-empty one could be had; every failure gives none.
std::optional<std::string> capture_selection(InjectionDesk& desk);
// The clipboard's text when it holds a non-empty one (not trimmed).
std::optional<std::string> read_clipboard_text(InjectionDesk& desk);

// The read-aloud actions' text source on the desktop.
class DeskTextGrabber final : public TextGrabber {
 public:
  explicit DeskTextGrabber(InjectionDesk desk) : desk_(std::move(desk)) {}
  std::optional<std::string> capture_selection() override { return hotkeys::capture_selection(desk_); }
  std::optional<std::string> read_clipboard_text() override { return hotkeys::read_clipboard_text(desk_); }

 private:
  InjectionDesk desk_;
};

}  // namespace murmelo::hotkeys
