// A fixture holding the real shell with its configured windows, for tests that drive its web views
// (web_view_driver.h has the loop and script helpers).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "commands/app_state.h"
#include "core/clock.h"
#include "integration/web_view_driver.h"
#include "shell/shell.h"
#include "test_support.h"

namespace murmelo::testing {

// Lets the loop run for `span`, for what has no condition to wait on.
inline void pump_for(std::chrono::milliseconds span) {
  pump_until([] { return false; }, span);
}

// Puts on the page a stand-in for the shell's face that counts the calls not yet answered. The pages look the
// face up on each call, so from now on (until the page loads again) their calls go through it.
inline bool count_unanswered_calls(WebKitWebView* view) {
  return run_js(view, R"js(
    const face = window.murmelo;
    window.__unanswered = 0;
    window.murmelo = Object.freeze({...face, invoke: (cmd, args) => {
      window.__unanswered++;
      return face.invoke(cmd, args).finally(() => window.__unanswered--);
    }});
    return window.murmelo !== face;
  )js") == "true";
}

// Waits until the page's calls are answered and it asks nothing more: no call waiting at several looks in a
// row, each a script run that queues behind what the last answer set off in the page (hidden pages get no
// animation frames to wait on). Needs count_unanswered_calls first.
inline bool wait_for_answers(WebKitWebView* view) {
  int quiet = 0;
  return pump_until([&] {
    if (quiet < 3) quiet = run_js(view, "return window.__unanswered") == "0" ? quiet + 1 : 0;
    return quiet >= 3;
  });
}

// The shell on a fresh data home with its configured windows (hidden), serving recordings from the data
// home's folder. A derived fixture fills the application state first through prepare().
class ShellFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gdk_set_allowed_backends("x11");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no X display";
  }

  virtual void prepare(commands::AppState&) {}

  void SetUp() override {
    std::filesystem::create_directories(recordings());
    auto config = shell::generate_context();
    ASSERT_TRUE(config) << config.error().to_string();
    state_ = commands::new_app_state();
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
  std::shared_ptr<commands::AppState> state_;
  std::shared_ptr<shell::Shell> shell_;
  WebKitWebView* main_ = nullptr;
};

}  // namespace murmelo::testing
