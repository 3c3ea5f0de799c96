/*
 * Checks the configuration built into the program and the decisions taken from it: which window
 * may run which operation, and which page address counts as the app's own. Two tests load it
 * through generate_context(), so a change to the embedded values must be repeated here. Another
 * hands broken text to parse_app_config() to pin the error wording, and the last calls
 * is_app_origin_uri() directly.
 */
#include <gtest/gtest.h>

#include <string>

#include "shell/app_config.h"
#include "shell/shell.h"

namespace murmelo::shell {
namespace {

TEST(AppConfig, BuiltInConfigurationDeclaresTheTwoWindows) {
  auto config = generate_context();
  ASSERT_TRUE(config) << config.error().to_string();
  EXPECT_EQ(config->identity.product_name, "murmelo");
  EXPECT_EQ(config->identity.version, "0.4.1");
  EXPECT_EQ(config->identity.identifier, "com.brannoc.murmelo");
  // Ends the test on a wrong count, because the references below index both entries. The overlay
  // must come first.
  ASSERT_EQ(config->windows.size(), 2u);
  const WindowConfig& overlay = config->windows[0];
  const WindowConfig& main = config->windows[1];
  EXPECT_EQ(overlay.label, "overlay");
  EXPECT_EQ(overlay.url, "index.html#/overlay");
  EXPECT_EQ(overlay.width, 380);
  EXPECT_EQ(overlay.height, 72);
  EXPECT_TRUE(overlay.transparent && overlay.always_on_top && overlay.skip_taskbar);
  EXPECT_FALSE(overlay.visible || overlay.focus || overlay.decorations || overlay.resizable);
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "index.html#/");
  EXPECT_EQ(main.width, 1000);
  EXPECT_EQ(main.min_width, 720);
  EXPECT_EQ(main.min_height, 480);
  EXPECT_TRUE(main.center && main.resizable && main.decorations && main.focus);
  EXPECT_FALSE(main.visible);
  EXPECT_EQ(config->csp.find("http://"), std::string::npos);
  EXPECT_NE(config->csp.find("media-src 'self' asset: blob:"), std::string::npos);
  EXPECT_EQ(config->updater.endpoints.size(), 1u);
  // With a start position of 0, rfind can match only at the beginning, so this is a starts-with
  // test.
  EXPECT_EQ(config->updater.endpoints[0].rfind("https://", 0), 0u);
  EXPECT_EQ(config->updater.pubkey.size(), 152u);
}

TEST(AppConfig, CapabilitiesFollowLabelsAndTheAppOrigin) {
  auto config = generate_context();
  ASSERT_TRUE(config);
  const CapabilityPolicy& p = config->capabilities;
  EXPECT_TRUE(p.allows("shell:window_set_position", "overlay", true));
  EXPECT_TRUE(p.allows("shell:window_ignore_cursor_events", "main", true));
  // The next three refusals each spoil one part of a grant: the origin, then the window label,
  // then the operation.
  EXPECT_FALSE(p.allows("shell:window_set_position", "overlay", false));
  EXPECT_FALSE(p.allows("shell:window_set_position", "settings", true));
  EXPECT_FALSE(p.allows("shell:global_shortcut_register", "main", true));
  EXPECT_FALSE(p.allows("get_settings", "main", true));
}

TEST(AppConfig, MissingOrIllTypedKeysAreNamed) {
  EXPECT_EQ(parse_app_config("[]").error().to_string(), "application configuration: not a JSON object");
  EXPECT_EQ(parse_app_config("{}").error().to_string(), "application configuration: missing key \"identity\"");
  std::string text(embedded_app_config_text());
  // The replaced text, quotes included, is exactly 12 characters long. If the overlay's width
  // changes in the embedded text, find returns npos and replace throws std::out_of_range.
  text.replace(text.find("\"width\": 380"), 12, "\"width\": \"wide\"");
  EXPECT_EQ(parse_app_config(text).error().to_string(),
            "application configuration: window: key \"width\" has the wrong type");
}

TEST(AppOrigin, OnlyTheAppSchemeOnLocalhost) {
  EXPECT_TRUE(is_app_origin_uri("app://localhost/index.html#/"));
  EXPECT_TRUE(is_app_origin_uri("app://localhost"));
  // Begins with the whole accepted address, so the host has to be compared up to its end.
  EXPECT_FALSE(is_app_origin_uri("app://localhost.evil/index.html"));
  EXPECT_FALSE(is_app_origin_uri("app://localhostx/"));
  EXPECT_FALSE(is_app_origin_uri("http://localhost/"));
  EXPECT_FALSE(is_app_origin_uri("asset://localhost/%2Fetc%2Fpasswd"));
  EXPECT_FALSE(is_app_origin_uri("about:blank"));
}

}  // namespace
}  // namespace murmelo::shell
