/*
 * Turns the JSON configuration text into an AppConfig, or into an error that says what is wrong
 * with it. Small typed readers fetch one key each and check its type; parse_window and parse build
 * the records from them, and the first failure ends the whole parse. parse_app_config adds the
 * outermost error context, and generate_context runs it on the embedded text before applying the
 * build's updater values. The readers hand out pointers into the JSON document, so all values are
 * copied into the AppConfig before that document goes away.
 */
#include "shell/app_config.h"

#include <nlohmann/json.hpp>

#include "shell/app_config_text.h"

namespace murmelo::shell {
namespace {

using nlohmann::json;

// The lookup shared by the typed readers. The returned pointer refers into `object` and is valid
// only while that document lives unchanged. A key that is present but null counts as the wrong
// type, not as missing.
core::Result<const json*> member(const json& object, std::string_view key, json::value_t type) {
  const auto it = object.find(key);
  if (it == object.end()) return core::Error("missing key \"" + std::string(key) + "\"");
  // The JSON library stores a parsed 800 as unsigned and a parsed -1 as signed, so a plain
  // comparison with number_integer would refuse ordinary sizes. 800.0 is a float and is still
  // refused.
  const bool number_ok =
      type == json::value_t::number_integer && (it->is_number_integer() || it->is_number_unsigned());
  if (it->type() != type && !number_ok)
    return core::Error("key \"" + std::string(key) + "\" has the wrong type");
  return &*it;
}

core::Result<std::string> text(const json& o, std::string_view key) {
  MURMELO_TRY_ASSIGN(const json* v, member(o, key, json::value_t::string));
  return v->get<std::string>();
}
core::Result<bool> flag(const json& o, std::string_view key) {
  MURMELO_TRY_ASSIGN(const json* v, member(o, key, json::value_t::boolean));
  return v->get<bool>();
}
core::Result<int> number(const json& o, std::string_view key) {
  MURMELO_TRY_ASSIGN(const json* v, member(o, key, json::value_t::number_integer));
  return v->get<int>();
}
// One entry that is not text fails the whole list; an empty array gives an empty list.
core::Result<std::vector<std::string>> texts(const json& o, std::string_view key) {
  MURMELO_TRY_ASSIGN(const json* v, member(o, key, json::value_t::array));
  std::vector<std::string> out;
  for (const json& item : *v) {
    if (!item.is_string())
      return core::Error("key \"" + std::string(key) + "\" holds a value that is not text");
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Apart from the two minimum sizes each key is required, so the defaults in WindowConfig do not
// stand in for a key that was left out: a window without "shadow" is an error.
core::Result<WindowConfig> parse_window(const json& w) {
  WindowConfig c;
  MURMELO_TRY_ASSIGN(c.label, text(w, "label"));
  MURMELO_TRY_ASSIGN(c.url, text(w, "url"));
  MURMELO_TRY_ASSIGN(c.title, text(w, "title"));
  MURMELO_TRY_ASSIGN(c.width, number(w, "width"));
  MURMELO_TRY_ASSIGN(c.height, number(w, "height"));
  // A missing minimum leaves the optional empty, but one that is present must still be an integer;
  // null is refused.
  if (w.contains("min_width")) {
    MURMELO_TRY_ASSIGN(c.min_width, number(w, "min_width"));
  }
  if (w.contains("min_height")) {
    MURMELO_TRY_ASSIGN(c.min_height, number(w, "min_height"));
  }
  MURMELO_TRY_ASSIGN(c.center, flag(w, "center"));
  MURMELO_TRY_ASSIGN(c.resizable, flag(w, "resizable"));
  MURMELO_TRY_ASSIGN(c.visible, flag(w, "visible"));
  MURMELO_TRY_ASSIGN(c.focus, flag(w, "focus"));
  MURMELO_TRY_ASSIGN(c.decorations, flag(w, "decorations"));
  MURMELO_TRY_ASSIGN(c.transparent, flag(w, "transparent"));
  MURMELO_TRY_ASSIGN(c.shadow, flag(w, "shadow"));
  MURMELO_TRY_ASSIGN(c.always_on_top, flag(w, "always_on_top"));
  MURMELO_TRY_ASSIGN(c.skip_taskbar, flag(w, "skip_taskbar"));
  MURMELO_TRY_ASSIGN(c.accept_first_mouse, flag(w, "accept_first_mouse"));
  return c;
}

// Sections are read in a fixed order, so a document with several mistakes reports only the first
// one met. The updater's max_package_bytes and ca_file are not read from the document and keep
// their defaults.
core::Result<AppConfig> parse(const json& doc) {
  AppConfig config;
  MURMELO_TRY_ASSIGN(const json* identity, member(doc, "identity", json::value_t::object));
  MURMELO_TRY_ASSIGN(config.identity.product_name, text(*identity, "product_name"));
  MURMELO_TRY_ASSIGN(config.identity.version, text(*identity, "version"));
  MURMELO_TRY_ASSIGN(config.identity.identifier, text(*identity, "identifier"));
  MURMELO_TRY_ASSIGN(config.identity.author, text(*identity, "author"));
  MURMELO_TRY_ASSIGN(config.identity.description, text(*identity, "description"));
  MURMELO_TRY_ASSIGN(config.identity.package_name, text(*identity, "package_name"));

  MURMELO_TRY_ASSIGN(const json* windows, member(doc, "windows", json::value_t::array));
  for (const json& w : *windows) {
    if (!w.is_object()) return core::Error("a window entry is not an object");
    // Handled by hand so that the error gains the word "window" before it is passed up.
    auto window = parse_window(w);
    if (!window) return std::move(window).error().context("window");
    config.windows.push_back(std::move(window).value());
  }

  MURMELO_TRY_ASSIGN(const json* security, member(doc, "security", json::value_t::object));
  MURMELO_TRY_ASSIGN(config.csp, text(*security, "csp"));

  MURMELO_TRY_ASSIGN(const json* caps, member(doc, "capabilities", json::value_t::object));
  MURMELO_TRY_ASSIGN(std::vector<std::string> cap_windows, texts(*caps, "windows"));
  MURMELO_TRY_ASSIGN(std::vector<std::string> cap_ops, texts(*caps, "operations"));
  // The lists become sets, so repeated names collapse and their order is lost; the windows above
  // keep the document's order.
  config.capabilities.windows.insert(cap_windows.begin(), cap_windows.end());
  config.capabilities.operations.insert(cap_ops.begin(), cap_ops.end());

  MURMELO_TRY_ASSIGN(const json* updater, member(doc, "updater", json::value_t::object));
  MURMELO_TRY_ASSIGN(config.updater.endpoints, texts(*updater, "endpoints"));
  MURMELO_TRY_ASSIGN(config.updater.pubkey, text(*updater, "pubkey"));
  MURMELO_TRY_ASSIGN(config.updater.target, text(*updater, "target"));
  return config;
}

}  // namespace

// Labels are compared exactly and the first match wins, as parsing does not check that they are
// unique. The pointer refers into `windows`, so it is lost when that vector changes or the
// AppConfig is destroyed.
const WindowConfig* AppConfig::window(std::string_view label) const {
  for (const WindowConfig& w : windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

std::string_view embedded_app_config_text() { return kAppConfigText; }

core::Result<AppConfig> parse_app_config(std::string_view text) {
  // With exceptions turned off, a syntax error gives a discarded value, which the next check turns
  // into an ordinary error.
  const json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object())
    return core::Error("application configuration: not a JSON object");
  auto config = parse(doc);
  if (!config) return std::move(config).error().context("application configuration");
  return config;
}

core::Result<AppConfig> generate_context() {
  MURMELO_TRY_ASSIGN(AppConfig config, parse_app_config(embedded_app_config_text()));
  // The update host and the release key are settings of the build.
  if (const std::string_view endpoint = MURMELO_UPDATE_ENDPOINT; !endpoint.empty()) {
    // Replaces the whole endpoint list with this single one; the key below is overridden
    // independently of it.
    config.updater.endpoints = {std::string(endpoint)};
  }
  if (const std::string_view key = MURMELO_UPDATE_PUBKEY; !key.empty())
    config.updater.pubkey = std::string(key);
  return config;
}

}  // namespace murmelo::shell
