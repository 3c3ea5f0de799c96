#include "shell/session_bus.h"

#include <atspi/atspi.h>
#include <dbus/dbus.h>
#include <glib.h>

#include <string_view>

namespace murmelo::shell {

void serve_accessibility_session_bus() {
  // The bridge stays off only for exactly "1"; then it opened nothing, and asking for the shared connection
  // here would open one that serves nobody.
  const char* off = g_getenv("NO_AT_BRIDGE");
  if (off != nullptr && std::string_view(off) == "1") return;
  DBusError error;
  dbus_error_init(&error);
  // The shared session connection: the bridge's one when it made it.
  DBusConnection* bus = dbus_bus_get(DBUS_BUS_SESSION, &error);
  dbus_error_free(&error);
  if (bus == nullptr) return;
  // libdbus ends the program when a bus connection it reads is closed: losing the session bus costs only
  // this connection.
  dbus_connection_set_exit_on_disconnect(bus, FALSE);
  atspi_dbus_connection_setup_with_g_main(bus, nullptr);
  dbus_connection_unref(bus);
}

}  // namespace murmelo::shell
