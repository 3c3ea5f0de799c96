// What the commands need from the desktop shell above them (window, process and event operations) and
// the seams through which services that are built later plug into the settings update.
#pragma once

#include <memory>

#include "core/error.h"
#include "core/event_sink.h"
#include "core/pool.h"
#include "platform/key_grab_probe.h"

namespace murmelo {

namespace pipeline {
class Pipeline;
}  // namespace pipeline
namespace platform {
class AudioHost;
class ForeignWindowFocus;
class FocusedWindowSource;
}  // namespace platform

namespace commands {

class CommandHost {
 public:
  virtual ~CommandHost() = default;
  // Brings the main window to the front (show, restore, raise, focus). Any thread.
  virtual void show_main() = 0;
  // Ends the application with `code` through the shell's event loop. Any thread.
  virtual void exit_app(int code) = 0;
  // Where events for every window go.
  virtual std::shared_ptr<core::EventSink> event_sink() = 0;
};

// Login autostart, switched by the settings update.
class AutostartControl {
 public:
  virtual ~AutostartControl() = default;
  virtual core::Status enable() = 0;
  virtual core::Status disable() = 0;
};

// The running services a settings change and the model commands act on. The application's composition
// root implements it once and outlives every command.
class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  // Rebuilds the language-model backend from the settings in force.
  virtual void reload_llm_backend(const std::shared_ptr<pipeline::Pipeline>& pipeline) = 0;
  // Re-arms the global hotkeys from the settings in force.
  virtual core::Status arm_hotkeys(const std::shared_ptr<pipeline::Pipeline>& pipeline) = 0;
  // Opens the voice engine of the bundle on disk and hands it to the pipeline.
  virtual void install_tts_engine(const std::shared_ptr<pipeline::Pipeline>& pipeline) = 0;
  // The probe the hotkey test grabs a combination with; none: no combination is free.
  virtual std::unique_ptr<platform::KeyGrabProbe> make_key_probe() = 0;
};

// The services the commands are handed, built once by the composition root. A member left empty leaves
// its facility out.
struct ServiceHooks {
  // Reloads, re-arming and the voice engine; none: the settings update only saves and swaps.
  std::shared_ptr<ServiceControl> control = nullptr;
  // The login autostart entry; none disables the autostart step.
  std::shared_ptr<AutostartControl> autostart = nullptr;
  // Whether the program runs from its build tree (autostart is then never enabled).
  bool is_dev_build = false;
  // The sound devices' host, for the device lists; none answers empty lists.
  std::shared_ptr<platform::AudioHost> audio_host = nullptr;
  // Hands the focus back to the user's window before a command from the main window acts on the window in
  // front; none: such commands run unguarded.
  std::shared_ptr<platform::ForeignWindowFocus> foreign_focus = nullptr;
  // The window the user last worked in outside this program, kept as the focus moves: `detect_focused_app`
  // describes it, so a page asking never names our own window. None: the pipeline's focused window.
  std::shared_ptr<platform::FocusedWindowSource> user_window = nullptr;
  // Where async commands and the settings update run, and where commands put work that blocks.
  core::TaskPool* tasks = &core::runtime::tasks();
  core::BlockingPool* blocking = &core::runtime::blocking();
};

}  // namespace commands
}  // namespace murmelo
