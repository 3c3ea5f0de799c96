/*
 * Strips control input from text and delivers it to the focused window, either as a Ctrl+V paste
 * or as typed keys. inject_text cleans the text with window_text, waits for held modifiers to come
 * up, then chooses the route with is_paste_hostile. The paste route must write the clipboard
 * before it sends the chord, because the chord pastes whatever the clipboard holds at that moment.
 * Successful writes are also recorded in the desk's memo, which copies of the desk share and which
 * therefore has its own mutex.
 */
#include "hotkeys/injection.h"

#include <array>

#include "core/log.h"
#include "core/unicode.h"
#include "core/utf8.h"

namespace murmelo::hotkeys {
namespace {

constexpr char kClipboardUnavailable[] = "clipboard unavailable";

// Window classes of terminals and consoles. The first eighteen name the consoles, terminals, remote
// desktops and editors of the original platform; the rest are the X11 classes of the common Linux
// terminal emulators, which eat pastes in the same ways.
constexpr std::array<std::string_view, 30> kPasteHostileClasses = {
    "ConsoleWindowClass",
    "VirtualConsoleClass",
    "WindowsTerminal",
    "CASCADIA_HOSTING_WINDOW_CLASS",
    "PuTTY",
    "KiTTY",
    "Vim",
    "QwlVim",
    "Mintty",
    "XTerm",
    "Tabby",
    "wezterm",
    "alacritty",
    "FlutterView",
    "TSSHELLWND",
    "IHWindowClass",
    "CtxICADisp",
    "VBoxConsoleWnd",
    "gnome-terminal",
    "konsole",
    "xfce4-terminal",
    "terminator",
    "tilix",
    "rxvt",
    "st-256color",
    "foot",
    "qterminal",
    "lxterminal",
    "kitty",
    "UXTerm",
};

constexpr std::array<std::string_view, 11> kPasteHostileExes = {
    "wt.exe",     "wsl.exe",     "putty.exe",     "kitty.exe",       "tabby.exe",           "mstsc.exe",
    "mintty.exe", "nvim-qt.exe", "alacritty.exe", "wezterm-gui.exe", "windowsterminal.exe",
};

// The comparison is case-sensitive, so callers pass lower-case names. "putty.exe" becomes "putty",
// while a name that is just ".exe" stays whole instead of shrinking to an empty string.
std::string_view without_exe(std::string_view name) {
  constexpr std::string_view kExe = ".exe";
  if (name.size() > kExe.size() && name.substr(name.size() - kExe.size()) == kExe) {
    name.remove_suffix(kExe.size());
  }
  return name;
}

constexpr std::uint32_t kEsc = 0x1B;
constexpr std::uint32_t kBel = 0x07;

// Takes a decoded code point, not a byte: 0x80 to 0x9F also occur as continuation bytes inside
// ordinary UTF-8 characters, which must not be dropped.
bool is_control(std::uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// Where a terminal's string command (OSC, DCS, SOS, PM, APC) that starts at `pos` ends: after its BEL or
// string terminator; npos when it never ends.
size_t string_command_end(std::string_view text, size_t pos) {
  while (pos < text.size()) {
    std::uint32_t cp = 0;
    const size_t len = core::unicode::decode_at(text, pos, cp);
    if (len == 0) {
      ++pos;
      continue;
    }
    if (cp == kBel || cp == 0x9C) return pos + len;
    // The two-character terminator is ESC and a backslash. An ESC followed by anything else counts
    // as part of the command and the scan goes on.
    if (cp == kEsc && pos + 1 < text.size() && text[pos + 1] == '\\') return pos + 2;
    pos += len;
  }
  return std::string_view::npos;
}

// Where a control sequence's parameters and intermediates starting at `pos` end, after its final byte.
size_t control_sequence_end(std::string_view text, size_t pos) {
  while (pos < text.size() && text[pos] >= 0x20 && text[pos] <= 0x3F) ++pos;
  // The final byte is optional. In "31m" the digits are parameters and "m" ends the sequence; if
  // the text stops or another byte comes first, only the parameters are consumed and that byte is
  // left for the caller.
  if (pos < text.size() && text[pos] >= 0x40 && text[pos] <= 0x7E) ++pos;
  return pos;
}

bool any_down(platform::InputSynth& synth) { return !synth.keys_down(user_modifiers()).empty(); }

// Gives the user up to kModifierGrace to let go of the modifiers still down.
void wait_for_modifiers_up(InjectionDesk& desk) {
  const auto deadline = desk.clock.now() + kModifierGrace;
  for (;;) {
    // Starts false on each pass, so if the callback does not run, the wait ends at once instead of
    // using up the grace period.
    bool held = false;
    (void)desk.synths.with_synthesiser([&](platform::InputSynth& synth) -> core::Status {
      held = any_down(synth);
      return {};
    });
    // The deadline is checked after the look, so the keyboards are looked at at least once.
    // Running out of time is not an error: type_lifted lifts whatever is still held.
    if (!held || desk.clock.now() >= deadline) return;
    desk.clock.sleep_for(kModifierLook);
  }
}

// Modifiers still held would turn typed letters into shortcuts, so they are lifted first. They are
// put back before the typing result is examined, so a failed type_text does not leave the user's
// keys released.
core::Status type_lifted(platform::InputSynth& synth, std::string_view text) {
  const LiftedKeys lifted = LiftedKeys::lift(synth, synth.keys_down(user_modifiers()), false);
  core::Status typed = synth.type_text(text);
  (void)lifted.put_back(synth);
  if (!typed) return core::Error("type: " + typed.error().to_string());
  return {};
}

}  // namespace

std::string window_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    std::uint32_t cp = 0;
    const size_t len = core::unicode::decode_at(text, pos, cp);
    if (len == 0) {
      // A byte that does not decode is copied alone, which keeps it in the output and guarantees
      // that the loop advances.
      out.push_back(text[pos++]);
      continue;
    }
    const size_t next = pos + len;
    if (!is_control(cp) || cp == '\t' || cp == '\n') {
      out.append(text.substr(pos, len));
      pos = next;
    } else if (cp == '\r') {
      out.push_back('\n');
      // Consuming the line feed here keeps "a\r\nb" from gaining a blank line: it becomes "a\nb",
      // while "\r\r\n" becomes two line feeds.
      pos = next < text.size() && text[next] == '\n' ? next + 1 : next;
    } else if (cp == kEsc && next < text.size()) {
      const char kind = text[next];
      if (kind == '[') {
        pos = control_sequence_end(text, next + 1);
      } else if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
        const size_t end = string_command_end(text, next + 1);
        // An unterminated command loses only its two-character introducer, so the text after it
        // survives: ESC "]0;title" with a closing BEL yields nothing, without one it yields
        // "0;title".
        pos = end == std::string_view::npos ? next + 1 : end;
      } else {
        // Two-character escapes, with any intermediates before their final character.
        size_t end = next;
        while (end < text.size() && text[end] >= 0x20 && text[end] <= 0x2F) ++end;
        // ESC "(B" goes as three characters. When no valid final character follows, only the ESC
        // is dropped and scanning resumes right after it.
        pos = end < text.size() && text[end] >= 0x30 && text[end] <= 0x7E ? end + 1 : next;
      }
    } else if (cp == 0x9B) {
      pos = control_sequence_end(text, next);
    } else if (cp == 0x9D || cp == 0x90 || cp == 0x98 || cp == 0x9E || cp == 0x9F) {
      const size_t end = string_command_end(text, next);
      pos = end == std::string_view::npos ? next : end;
    } else {
      // Other controls end up here, including an ESC that is the last character of the text.
      pos = next;
    }
  }
  return out;
}

bool is_paste_hostile(const FocusedApp& app) {
  const std::string cls = core::utf8::ascii_lower(app.class_name);
  if (!cls.empty()) {
    for (auto entry : kPasteHostileClasses) {
      // Classes match by substring, so "org.kde.konsole" is caught by "konsole"; a short new entry
      // would therefore match widely. Program names below must be equal instead.
      if (cls.find(core::utf8::ascii_lower(entry)) != std::string::npos) return true;
    }
  }
  const std::string exe = core::utf8::ascii_lower(app.exe_name);
  if (exe.empty()) return false;
  for (auto entry : kPasteHostileExes) {
    if (without_exe(exe) == without_exe(entry)) return true;
  }
  return false;
}

namespace {

// Puts text that is already window text on the clipboard and remembers it.
core::Status write_clipboard(InjectionDesk& desk, const std::string& clean) {
  if (clean.empty()) return {};
  platform::ClipboardContents contents;
  contents.text = clean;
  if (auto s = desk.clipboard.write(std::move(contents)); !s) {
    return std::move(s).error().context(kClipboardUnavailable).of_kind(core::ErrorKind::ClipboardWrite);
  }
  // Reached only after a successful write, so a failed one leaves the previously remembered text
  // in place.
  desk.written->remember(clean);
  return {};
}

}  // namespace

core::Status copy_to_clipboard(InjectionDesk& desk, std::string_view text) {
  return write_clipboard(desk, window_text(text));
}

bool is_clipboard_write_failed(const core::Error& error) {
  return error.kind() == core::ErrorKind::ClipboardWrite;
}

void ClipboardWriteMemo::remember(std::string_view text) {
  std::lock_guard lock(mutex_);
  text_ = std::string(text);
}

std::optional<std::string> ClipboardWriteMemo::last() const {
  std::lock_guard lock(mutex_);
  return text_;
}

std::optional<std::string> last_clipboard_write(const InjectionDesk& desk) { return desk.written->last(); }

core::Status inject_text(InjectionDesk& desk, std::string_view text,
                         const std::optional<FocusedApp>& target) {
  const std::string clean = window_text(text);
  if (clean.empty()) return {};
  wait_for_modifiers_up(desk);
  if (target && is_paste_hostile(*target)) {
    core::log::info(kInjectionTarget, "paste-hostile target → direct typing",
                    {{"class", target->class_name}});
    return desk.synths.with_synthesiser(
        [&](platform::InputSynth& synth) { return type_lifted(synth, clean); });
  }
  // A failed write returns before any key is sent; otherwise Ctrl+V would paste the clipboard's
  // old contents. The delivered text stays on the clipboard afterwards.
  MURMELO_TRY_STATUS(write_clipboard(desk, clean));
  desk.clock.sleep_for(std::chrono::milliseconds(50));
  return desk.synths.with_synthesiser(
      [](platform::InputSynth& synth) { return send_ctrl_chord(synth, 'v'); });
}

}  // namespace murmelo::hotkeys
