// Delivering text into the window in front: pasted through the clipboard and Ctrl+V, or typed as key
// events into targets that handle pastes badly (terminals, remote and virtual-machine consoles, some
// editors). Also the plain clipboard write and the reading side used by selection capture.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "hotkeys/chords.h"
#include "hotkeys/focused_app.h"
#include "platform/clipboard.h"
#include "platform/focused_window.h"

namespace murmelo::hotkeys {

inline constexpr char kInjectionTarget[] = "murmelo_lib::services::injection";

// The text the application last put on the clipboard, so that reading it back is not taken for the user's.
class ClipboardWriteMemo {
 public:
  void remember(std::string_view text);
  // None before the first write.
  std::optional<std::string> last() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> text_;
};

// The desktop services injection works with. Copies of one desk share its memo.
struct InjectionDesk {
  platform::Clipboard& clipboard;
  Synthesisers& synths;
  platform::FocusedWindowSource& focus;
  core::Clock& clock = core::Clock::real();
  std::shared_ptr<ClipboardWriteMemo> written = std::make_shared<ClipboardWriteMemo>();
};

// Whether `app` is typed into rather than pasted into: its class contains one of the hostile classes, or
// its program (with any ".exe" left off on both sides) is one of the hostile programs; ASCII case ignored.
bool is_paste_hostile(const FocusedApp& app);

// The text as it may reach a window: words, never control input. Tab and line feed stay; a carriage
// return, alone or before a line feed, is one line feed; a terminal escape sequence (ESC or a C1
// introducer with what belongs to it) goes whole; every other character of the C0 and C1 control ranges,
// and DEL, goes. Bytes that are not UTF-8 pass as they are.
std::string window_text(std::string_view text);

// How long a person may take to let go of the modifiers of the chord that ended a capture before the text
// goes to the window, and how often the keyboards are looked at meanwhile.
inline constexpr std::chrono::milliseconds kModifierGrace{500};
inline constexpr std::chrono::milliseconds kModifierLook{10};

// Delivers `window_text(text)`: types into hostile targets, pastes into every other (and when there is no
// target); nothing when that is empty. The keys the user holds never change what arrives: the text waits
// up to kModifierGrace for Shift, Ctrl, Alt and Win to come up, and those still down then are let go for
// the synthesised keys and pressed again afterwards.
core::Status inject_text(InjectionDesk& desk, std::string_view text, const std::optional<FocusedApp>& target);

// Puts `window_text(text)` on the clipboard and remembers it in the desk's memo; empty text changes nothing.
// A failed write is a clipboard-write failure.
core::Status copy_to_clipboard(InjectionDesk& desk, std::string_view text);

// A failed clipboard write reads "clipboard unavailable: {}" and is of kind ClipboardWrite; this tells it
// from every other failure.
bool is_clipboard_write_failed(const core::Error& error);

// The text `desk` last put on the clipboard; none before the first write.
std::optional<std::string> last_clipboard_write(const InjectionDesk& desk);

}  // namespace murmelo::hotkeys
