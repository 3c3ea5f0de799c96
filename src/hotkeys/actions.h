// The five hotkey handlers: each turns one event of its action into work on the pipeline. They keep no
// state; whether a capture runs is the pipeline's answer alone.
#pragma once

#include <functional>
#include <map>
#include <memory>

#include "hotkeys/hook_state.h"
#include "hotkeys/hotkey_host.h"

namespace murmelo::hotkeys {

inline constexpr char kHotkeyActionsTarget[] = "murmelo_lib::services::hotkey_actions";

using HotkeyHandler = std::function<void(HotkeyEventKind kind, settings::HotkeyAction action,
                                         const std::shared_ptr<HotkeyPipeline>& pipeline)>;
using HandlerRegistry = std::map<settings::HotkeyAction, HotkeyHandler>;

// The registry of the five handlers; the read-aloud ones take their text from `grabber`. `clear_toggle`
// is called when a Dictate or Edit Mode event leaves no capture running, so the hook's engaged toggle
// cannot outlive the capture it stood for.
HandlerRegistry default_handlers(std::shared_ptr<TextGrabber> grabber, std::function<void()> clear_toggle);

// "hotkey {name} action failed: {error}" at WARN for an error; nothing for success.
void log_action_failure(const char* name, const core::Status& outcome);

}  // namespace murmelo::hotkeys
