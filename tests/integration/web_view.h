// Driving a real WebKit web view from a test on the main thread: pumping the GLib loop until a condition
// holds, running script in a page, and a fixture holding the real shell with its configured windows.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/app_state.h"
#include "core/clock.h"
#include "shell/shell.h"
#include "test_support.h"

namespace murmelo::testing {

inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const guint tick = g_timeout_add(
      20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  const auto deadline = Clock::real().now() + timeout;
  while (!done() && Clock::real().now() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return done();
}

// Lets the loop run for `span`, for what has no condition to wait on.
inline void pump_for(std::chrono::milliseconds span) {
  pump_until([] { return false; }, span);
}

// Runs `body` as an async function in the page and gives its result as JSON text, or "throw: {text}".
inline std::string run_js(WebKitWebView* view, const std::string& body) {
  struct Call {
    std::optional<std::string> result;
  } call;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* c = static_cast<Call*>(data);
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
        if (value == nullptr) {
          c->result = std::string("throw: ") + (error != nullptr ? error->message : "?");
          if (error != nullptr) g_error_free(error);
          return;
        }
        char* text = jsc_value_to_json(value, 0);
        c->result = text != nullptr ? text : "undefined";
        g_free(text);
        g_object_unref(value);
      },
      &call);
  pump_until([&] { return call.result.has_value(); });
  return call.result.value_or("timeout");
}

// The shell on a fresh data home with its configured windows (hidden), serving recordings from the data
// home's folder. A derived fixture fills the application state first through prepare().
class ShellFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gdk_set_allowed_backends("x11");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no X display";
  }

  virtual void prepare(AppState&) {}

  void SetUp() override {
    std::filesystem::create_directories(recordings());
    auto config = shell::generate_context();
    ASSERT_TRUE(config) << config.error().to_string();
    state_ = new_app_state();
    prepare(*state_);
    state_->publish_settings();
    shell::ShellOptions options;
    options.config = std::move(config).value();
    options.state = state_;
    options.recordings_root = recordings();
    shell_ = shell::Shell::create(std::move(options));
    ASSERT_TRUE(shell_->create_configured_windows());
    main_ = shell_->web_view("main");
  }

  void TearDown() override {
    shell_.reset();
    pump_for(std::chrono::milliseconds(50));
  }

  std::filesystem::path recordings() const { return home_.path() / "recordings"; }

  TempDir home_;
  ScopedEnv env_{"MURMELO_HOME", home_.path().string()};
  std::shared_ptr<AppState> state_;
  std::shared_ptr<shell::Shell> shell_;
  WebKitWebView* main_ = nullptr;
};

}  // namespace murmelo::testing
