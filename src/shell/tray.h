// The tray icon (a StatusNotifier item through libayatana-appindicator) and its menu. Handlers run on the
// main thread; anything that takes time runs as a task.
#pragma once

#include <functional>
#include <memory>

#include "core/error.h"

namespace murmelo::pipeline {
class Pipeline;
}

namespace murmelo::shell {

class Shell;

inline constexpr char kTrayId[] = "murmelo";

// The pipeline entries of the menu. The pipeline, hotkey and read-aloud subsystems fill them in as they
// land; an empty action leaves its entry without effect.
struct TrayActions {
  // Flips the paused flag and returns the new value.
  std::function<bool(const std::shared_ptr<pipeline::Pipeline>&)> toggle_pause;
  std::function<void(const std::shared_ptr<pipeline::Pipeline>&)> stop_speaking;
  // These three run on the task pool.
  std::function<void(const std::shared_ptr<pipeline::Pipeline>&)> edit_selection;
  std::function<void(const std::shared_ptr<pipeline::Pipeline>&)> read_selection;
  std::function<void(const std::shared_ptr<pipeline::Pipeline>&)> read_clipboard;
};

// Runs the action of the menu entry `id` ("open", "quit", "pause", "stop_speaking", "edit_selection",
// "read_selection", "read_clipboard"); other ids do nothing.
void on_tray_menu_event(Shell& shell, const TrayActions& actions, std::string_view id);

// The three menu tasks on the pipeline; they report only through the log. Edit Mode starts as the
// start_edit_mode command starts it (nothing happens while a capture records); reading aloud takes the
// selection or the clipboard's text, and nothing to read is logged, not spoken.
void tray_edit_selection(const std::shared_ptr<pipeline::Pipeline>& pipeline);
void tray_read_selection(const std::shared_ptr<pipeline::Pipeline>& pipeline);
void tray_read_clipboard(const std::shared_ptr<pipeline::Pipeline>& pipeline);

// Builds the icon and its nine-entry menu; the "Pause hotkey" mark follows the paused flag wherever it is
// changed. Main thread, once.
core::Status install_tray(Shell& shell, TrayActions actions);

}  // namespace murmelo::shell
