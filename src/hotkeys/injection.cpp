#include "hotkeys/injection.h"

#include <array>

#include "core/log.h"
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

std::string_view without_exe(std::string_view name) {
  constexpr std::string_view kExe = ".exe";
  if (name.size() > kExe.size() && name.substr(name.size() - kExe.size()) == kExe) {
    name.remove_suffix(kExe.size());
  }
  return name;
}

}  // namespace

bool is_paste_hostile(const FocusedApp& app) {
  const std::string cls = core::utf8::ascii_lower(app.class_name);
  if (!cls.empty()) {
    for (auto entry : kPasteHostileClasses) {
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

core::Status copy_to_clipboard(InjectionDesk& desk, std::string_view text) {
  if (text.empty()) return {};
  platform::ClipboardContents contents;
  contents.text = std::string(text);
  if (auto s = desk.clipboard.write(std::move(contents)); !s) {
    return std::move(s).error().context(kClipboardUnavailable).of_kind(core::ErrorKind::ClipboardWrite);
  }
  desk.written->remember(text);
  return {};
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
  if (text.empty()) return {};
  if (target && is_paste_hostile(*target)) {
    core::log::info(kInjectionTarget, "paste-hostile target → direct typing",
                    {{"class", target->class_name}});
    return desk.synths.with_synthesiser([&](platform::InputSynth& synth) -> core::Status {
      if (auto s = synth.type_text(text); !s) return core::Error("type: " + s.error().to_string());
      return {};
    });
  }
  MURMELO_TRY_STATUS(copy_to_clipboard(desk, text));
  desk.clock.sleep_for(std::chrono::milliseconds(50));
  return desk.synths.with_synthesiser(
      [](platform::InputSynth& synth) { return send_ctrl_chord(synth, 'v'); });
}

}  // namespace murmelo::hotkeys
