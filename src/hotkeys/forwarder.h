// The one consumer of hotkey events: logs each, asks for the overlay on a press, drops events while no
// pipeline exists or it is paused, and hands the rest to their action's lane. A lane is an unbounded
// queue with one named worker thread that runs its handler for one event at a time, in order.
#pragma once

#include <memory>

#include "core/channel.h"
#include "core/thread.h"
#include "hotkeys/actions.h"
#include "hotkeys/hotkey_host.h"

namespace murmelo::hotkeys {

inline constexpr char kForwardersTarget[] = "murmelo_lib::services::forwarders";

// Runs on the calling thread until the event channel has ended and is drained; then closes every lane and
// waits for the lanes to finish what they hold.
void hotkey_forwarder(std::shared_ptr<HotkeyHost> host, core::Receiver<HotkeyEvent> events,
                      HandlerRegistry handlers);

// Starts the forwarder on a thread of its own ("hotkey-forwarder").
core::Result<core::NamedThread> spawn_hotkey_forwarder(std::shared_ptr<HotkeyHost> host,
                                                       core::Receiver<HotkeyEvent> events,
                                                       HandlerRegistry handlers);

}  // namespace murmelo::hotkeys
