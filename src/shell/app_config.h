// The application configuration built into the program: identity, the two windows, the content-security
// policy, the capability policy of the shell's own operations and the updater settings. Parsed once at
// start from config/app.json as embedded by the build.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace murmelo::shell {

struct Identity {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string author;
  std::string description;
  std::string package_name;
};

struct WindowConfig {
  std::string label;
  std::string url;  // relative to the app origin, e.g. "index.html#/overlay"
  std::string title;
  int width = 0;
  int height = 0;
  std::optional<int> min_width;
  std::optional<int> min_height;
  bool center = false;
  bool resizable = true;
  bool visible = false;
  bool focus = true;
  bool decorations = true;
  bool transparent = false;
  bool shadow = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool accept_first_mouse = false;
};

// Which shell operations the pages may call: the named operations, for the listed window labels, while
// the window shows the app's own origin.
struct CapabilityPolicy {
  std::set<std::string, std::less<>> windows;
  std::set<std::string, std::less<>> operations;

  bool allows(std::string_view operation, std::string_view window_label, bool app_origin) const {
    return app_origin && windows.contains(window_label) && operations.contains(operation);
  }
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;  // Base64 of a minisign public-key file
  std::string target;  // the key under "platforms" of a release entry
  // The most a package download may bring; the program is a few tens of MiB.
  std::uint64_t max_package_bytes = 512ull * 1024 * 1024;
  // Certificate authorities for the update host in place of the system's (a loopback host in tests).
  std::string ca_file;
};

struct AppConfig {
  Identity identity;
  std::vector<WindowConfig> windows;
  std::string csp;
  CapabilityPolicy capabilities;
  UpdaterConfig updater;

  const WindowConfig* window(std::string_view label) const;
};

// The embedded config/app.json.
std::string_view embedded_app_config_text();

// Parses a configuration document; the error names the key that is missing or of the wrong type.
core::Result<AppConfig> parse_app_config(std::string_view text);

// The built-in configuration: parses the embedded document. Run once at start on a thread with an 8 MiB
// stack.
core::Result<AppConfig> generate_context();

}  // namespace murmelo::shell
