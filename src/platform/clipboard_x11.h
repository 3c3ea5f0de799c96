// The clipboard on X11: a long-lived thread with its own connection and window owns the CLIPBOARD
// selection after a write and answers other programs' requests for it (TARGETS, UTF8_STRING, STRING,
// image/png); reads convert the selection with a deadline; XFixes selection notices move the sequence.
// Answers larger than one request travel in pieces (INCR), both those we read and those we serve.
#pragma once

#include <memory>

#include "core/clock.h"
#include "platform/clipboard.h"

namespace murmelo::platform {

core::Result<std::unique_ptr<Clipboard>> make_x11_clipboard(core::Clock& clock = core::Clock::real());

}  // namespace murmelo::platform
