// What the commands need from the desktop shell above them (window, process and event operations) and
// the seams through which services that are built later plug into the settings update.
#pragma once

#include <functional>
#include <memory>

#include "core/error.h"
#include "core/event_sink.h"

namespace murmelo {

class Pipeline;
class AudioHost;
class KeyGrabProbe;
class ForeignWindowFocus;
class FocusedWindowSource;

namespace commands {

class CommandHost {
 public:
  virtual ~CommandHost() = default;
  // Brings the main window to the front (show, restore, raise, focus). Any thread.
  virtual void show_main() = 0;
  // Ends the application with `code` through the shell's event loop. Any thread.
  virtual void exit_app(int code) = 0;
  // Where events for every window go.
  virtual std::shared_ptr<EventSink> event_sink() = 0;
};

// Login autostart, switched by the settings update.
class AutostartControl {
 public:
  virtual ~AutostartControl() = default;
  virtual Status enable() = 0;
  virtual Status disable() = 0;
};

// Services that are not built yet plug in here; an empty hook is skipped.
struct ServiceHooks {
  // Rebuilds the language-model backend from the settings in force.
  std::function<void(const std::shared_ptr<Pipeline>&)> reload_llm_backend;
  // Re-arms the global hotkeys from the settings in force.
  std::function<Status(const std::shared_ptr<Pipeline>&)> arm_hotkeys;
  // The login autostart entry; none disables the autostart step.
  std::shared_ptr<AutostartControl> autostart;
  // Whether the program runs from its build tree (autostart is then never enabled).
  std::function<bool()> is_dev_build;
  // The sound devices' host, for the device lists; none answers empty lists.
  std::shared_ptr<AudioHost> audio_host = nullptr;
  // Opens the voice engine of the bundle on disk and hands it to the pipeline.
  std::function<void(const std::shared_ptr<Pipeline>&)> install_tts_engine = nullptr;
  // Makes the probe the hotkey test grabs a combination with; none: no combination is free.
  std::function<std::unique_ptr<KeyGrabProbe>()> make_key_probe = nullptr;
  // Hands the focus back to the user's window before a command from the main window acts on the window in
  // front; none: such commands run unguarded.
  std::shared_ptr<ForeignWindowFocus> foreign_focus = nullptr;
  // The window the user last worked in outside this program, kept as the focus moves: `detect_focused_app`
  // describes it, so a page asking never names our own window. None: the pipeline's focused window.
  std::shared_ptr<FocusedWindowSource> user_window = nullptr;
};

}  // namespace commands
}  // namespace murmelo
