// The application's tray menu as the session bus exports it, driven the way a notification area drives
// it. Its calls block: a test that owns the menu in its own process makes them off the main thread.
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"

namespace murmelo::testing {

// The unique names of the connections process `pid` has on the bus.
inline std::vector<std::string> session_bus_connections(GDBusConnection* bus, pid_t pid) {
  const auto call = [bus](const char* method, GVariant* args) {
    return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", method, args, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                       5000, nullptr, nullptr);
  };
  std::vector<std::string> out;
  GVariant* names = call("ListNames", nullptr);
  if (names == nullptr) return out;
  GVariantIter* iter = nullptr;
  g_variant_get(names, "(as)", &iter);
  const char* name = nullptr;
  while (g_variant_iter_loop(iter, "&s", &name)) {
    if (name[0] != ':') continue;
    GVariant* owner = call("GetConnectionUnixProcessID", g_variant_new("(s)", name));
    if (owner == nullptr) continue;
    guint32 owner_pid = 0;
    g_variant_get(owner, "(u)", &owner_pid);
    g_variant_unref(owner);
    if (static_cast<pid_t>(owner_pid) == pid) out.emplace_back(name);
  }
  g_variant_iter_free(iter);
  g_variant_unref(names);
  return out;
}

// The application's tray menu as the session bus exports it.
class TrayMenu {
 public:
  explicit TrayMenu(pid_t pid) {
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus_ == nullptr) return;
    for (const std::string& name : session_bus_connections(bus_, pid)) {
      if (find_menu(name.c_str())) break;
    }
  }
  ~TrayMenu() {
    if (bus_ != nullptr) g_object_unref(bus_);
  }

  bool found() const { return !service_.empty(); }

  struct Entry {
    int id = 0;
    std::string label;
    std::string type;
    int toggle_state = -1;  // check items: 0 or 1
  };

  std::vector<Entry> entries() {
    std::vector<Entry> out;
    GVariant* layout = call(service_.c_str(), kMenuPath, "com.canonical.dbusmenu", "GetLayout",
                            g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (layout == nullptr) return out;
    GVariant* root = g_variant_get_child_value(layout, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      Entry e;
      g_variant_get_child(child, 0, "i", &e.id);
      GVariant* props = g_variant_get_child_value(child, 1);
      const char* text = nullptr;
      if (g_variant_lookup(props, "label", "&s", &text)) e.label = text;
      if (g_variant_lookup(props, "type", "&s", &text)) e.type = text;
      (void)g_variant_lookup(props, "toggle-state", "i", &e.toggle_state);
      out.push_back(e);
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(layout);
    return out;
  }

  // The check state of the entry labelled `label`; -1 when it has none or is missing.
  int toggle_state(const std::string& label) {
    for (const Entry& e : entries()) {
      if (e.label == label) return e.toggle_state;
    }
    return -1;
  }

  bool click(const std::string& label) {
    for (const Entry& e : entries()) {
      if (e.label != label) continue;
      GVariant* r = call(service_.c_str(), kMenuPath, "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", e.id, "clicked", g_variant_new_int32(0), 0u));
      if (r != nullptr) g_variant_unref(r);
      return true;
    }
    return false;
  }

 private:
  static constexpr char kMenuPath[] = "/org/ayatana/NotificationItem/murmelo/Menu";

  // The program has more than one connection; a look at each is short (the search repeats), so that one
  // slow to answer does not hold the search up for the whole call timeout.
  bool find_menu(const char* name) {
    GVariant* r = call(name, kMenuPath, "com.canonical.dbusmenu", "GetLayout",
                       g_variant_new("(ii@as)", 0, 0, g_variant_new_strv(nullptr, 0)), 500);
    if (r == nullptr) return false;
    g_variant_unref(r);
    service_ = name;
    return true;
  }

  GVariant* call(const char* dest, const char* path, const char* iface, const char* method, GVariant* args,
                 int timeout_ms = 5000) {
    return g_dbus_connection_call_sync(bus_, dest, path, iface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                       timeout_ms, nullptr, nullptr);
  }

  GDBusConnection* bus_ = nullptr;
  std::string service_;
};

// The tray registers a moment after the windows; look for it for a while.
inline std::unique_ptr<TrayMenu> find_tray(pid_t pid) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto menu = std::make_unique<TrayMenu>(pid);
    if (menu->found()) return menu;
    core::Clock::real().sleep_for(std::chrono::milliseconds(100));
  }
  return nullptr;
}

}  // namespace murmelo::testing
