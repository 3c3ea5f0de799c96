// The key source on X11: XInput2 raw key events on the root window (every key of every keyboard, with the
// XTest device marking synthesised ones), passive key grabs for the keys the hook keeps, and the physical
// keyboards' state.
#pragma once

#include <memory>

#include "platform/key_source.h"

namespace murmelo::platform {

// Keeps the grabs it holds in `held`, for the grab probe.
std::unique_ptr<KeySource> make_x11_key_source(std::shared_ptr<HeldKeyGrabs> held);

}  // namespace murmelo::platform
