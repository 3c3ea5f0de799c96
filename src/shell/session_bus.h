// The session-bus connection GTK's accessibility bridge leaves behind, made to answer calls.
#pragma once

namespace murmelo::shell {

// GTK's accessibility bridge asks the session bus where the accessibility bus is over a connection of its
// own and then leaves that connection unread: every call made to it (a tray host or a bus tool looking the
// program's connections over) waits out its whole timeout. Once gtk_init has run, this has the main loop
// read it, so it answers: pings, and an error for everything it does not serve. Main thread; once.
void serve_accessibility_session_bus();

}  // namespace murmelo::shell
