// The production services the start-up plugs in: the X11 desktop (injection, clipboard, focus, selection,
// global keys), the sound server, the language-model backend and the read-aloud engine.
#pragma once

#include <memory>

#include "app/app_handle.h"
#include "app/boot.h"
#include "commands/app_state.h"
#include "commands/command_host.h"

namespace murmelo {

// The bootstrap's services on the real desktop. `app` and `state` must live as long as the process.
BootServices desktop_boot_services(AppHandle& app, const std::shared_ptr<AppState>& state);

// The settings update's hooks on the real desktop (language-model reload, hotkey re-arm, voice engine).
void fill_desktop_service_hooks(commands::ServiceHooks& hooks, AppHandle& app,
                                const std::shared_ptr<AppState>& state);

// Arms the global hotkeys from the settings in force, building the pipeline's hotkey slot on first use.
Status arm_desktop_hotkeys(AppHandle& app, const std::shared_ptr<AppState>& state,
                           const std::shared_ptr<Pipeline>& pipeline);

}  // namespace murmelo
