/*
 * Turns hotkey events into calls on the pipeline. default_handlers builds the registry; Dictate
 * and Edit Mode go through capture_action, which starts or finishes a capture, and the reading
 * actions go through read_action, which fetches text and has it spoken. What a capture event does
 * depends on whether the pipeline is recording when it is handled, so the same press can start a
 * capture or end one. Failed statuses are logged here and go no further.
 */
#include "hotkeys/actions.h"

#include <fmt/format.h>

#include "core/log.h"

namespace murmelo::hotkeys {
namespace {

using Mode = HotkeyPipeline::CaptureMode;

// With nothing recording, a press starts a capture and a release does nothing; while a capture it
// owns runs, either kind finishes it. This serves both key styles: push-to-talk ends on the
// release, a toggle on its second press.
void capture_action(HotkeyEventKind kind, HotkeyPipeline& p, Mode own, bool with_context,
                    const char* action_name, const char* failure_name,
                    const std::function<void()>& clear_toggle) {
  const bool pressed = kind == HotkeyEventKind::Pressed;
  std::optional<core::Status> outcome;
  const bool recording = p.is_recording();
  if (!recording) {
    if (pressed) outcome = p.begin_capture(own, with_context);
  } else {
    const Mode mode = p.inflight_mode();
    // Dictate owns dictation and sandbox captures; Edit Mode owns its own.
    const bool mine =
        own == Mode::EditInstruction ? mode == Mode::EditInstruction : mode != Mode::EditInstruction;
    // Example: with a Sandbox capture in flight, a Dictate press has mine true and finishes it,
    // while an Edit Mode press has mine false and leaves it running.
    if (!mine) {
      if (pressed) {
        core::log::debug(kHotkeyActionsTarget, fmt::format("{} press ignored — {} capture in flight",
                                                           action_name, capture_mode_name(mode)));
      }
    } else {
      if (!pressed) core::log::debug(kHotkeyActionsTarget, fmt::format("{} Released → stop", action_name));
      outcome = p.finish_capture();
    }
  }
  // Empty when the event neither began nor finished a capture, so an ignored event logs no
  // failure.
  if (outcome) log_action_failure(failure_name, *outcome);
  // A press that left nothing recording (a start that failed, a second press) leaves no toggle engaged.
  if (clear_toggle && !p.is_recording()) clear_toggle();
}

void read_action(HotkeyEventKind kind, HotkeyPipeline& p, const char* fire_line, const char* failure_name,
                 const std::function<std::optional<std::string>()>& fetch) {
  if (kind != HotkeyEventKind::Pressed) return;
  core::log::debug(kHotkeyActionsTarget, fire_line);
  auto text = fetch();
  // Having no text is not treated as a failure: nothing is spoken and no warning is logged.
  if (!text) return;
  log_action_failure(failure_name, p.speak(*text));
}

}  // namespace

const char* capture_mode_name(HotkeyPipeline::CaptureMode mode) {
  switch (mode) {
    case Mode::Dictation:
      return "Dictation";
    case Mode::EditInstruction:
      return "EditInstruction";
    case Mode::Sandbox:
      return "Sandbox";
  }
  // Reached only by a value outside the listed modes, so the debug line still gets a printable
  // name.
  return "Unknown";
}

void log_action_failure(const char* name, const core::Status& outcome) {
  if (outcome.ok()) return;
  core::log::warn(kHotkeyActionsTarget,
                  fmt::format("hotkey {} action failed: {}", name, outcome.error().to_string()));
}

// Both reading handlers share one grabber and keep it alive through their copies of the pointer.
// The forwarder gives each action its own worker, so the two may call it at the same time. An
// empty clear_toggle is allowed, since capture_action tests it before the call.
HandlerRegistry default_handlers(std::shared_ptr<TextGrabber> grabber, std::function<void()> clear_toggle) {
  HandlerRegistry r;
  r[settings::HotkeyAction::Dictate] = [clear_toggle](HotkeyEventKind kind, settings::HotkeyAction,
                                                      const std::shared_ptr<HotkeyPipeline>& p) {
    capture_action(kind, *p, Mode::Dictation, true, "Dictate", "dictate", clear_toggle);
  };
  r[settings::HotkeyAction::EditMode] = [clear_toggle](HotkeyEventKind kind, settings::HotkeyAction,
                                                       const std::shared_ptr<HotkeyPipeline>& p) {
    capture_action(kind, *p, Mode::EditInstruction, false, "EditMode", "edit-mode", clear_toggle);
  };
  r[settings::HotkeyAction::ReadSelection] = [grabber](HotkeyEventKind kind, settings::HotkeyAction,
                                                       const std::shared_ptr<HotkeyPipeline>& p) {
    read_action(kind, *p, "ReadSelection fire", "read-selection",
                [&] { return grabber->capture_selection(); });
  };
  r[settings::HotkeyAction::ReadClipboard] = [grabber](HotkeyEventKind kind, settings::HotkeyAction,
                                                       const std::shared_ptr<HotkeyPipeline>& p) {
    read_action(kind, *p, "ReadClipboard fire", "read-clipboard",
                [&] { return grabber->read_clipboard_text(); });
  };
  r[settings::HotkeyAction::StopSpeaking] = [](HotkeyEventKind kind, settings::HotkeyAction,
                                               const std::shared_ptr<HotkeyPipeline>& p) {
    if (kind != HotkeyEventKind::Pressed) return;
    core::log::debug(kHotkeyActionsTarget, "StopSpeaking fire");
    p->stop_speech();
  };
  return r;
}

}  // namespace murmelo::hotkeys
