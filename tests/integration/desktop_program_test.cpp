// The program as it starts on the desktop, inside the test process: GTK and WebKit initialised, the real
// shell with the desktop's service hooks, and the start-up task arming the hotkeys. Commands go through the
// main window's page to the dispatcher, as the pages send them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "app/boot.h"
#include "app/desktop_services.h"
#include "commands/app_state.h"
#include "core/clock.h"
#include "core/thread.h"
#include "hotkeys/hook_state.h"
#include "integration/hotkeys/child.h"
#include "integration/hotkeys/x11_desktop.h"
#include "integration/web_view_driver.h"
#include "log_capture.h"
#include "platform/focused_window_x11.h"
#include "shell/app_config.h"
#include "shell/shell.h"
#include "test_support.h"

namespace murmelo::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

using testing::pump_until;

// The page's answer to `cmd` with `args` (a JavaScript object literal): {"ok": …} or {"err": …}.
json invoke(WebKitWebView* view, const std::string& cmd, const std::string& args = "{}") {
  return json::parse(testing::run_js(view, testing::invoke_js(cmd, args)));
}

// The shell as the services' application handle: the services are made before the shell, as at the start.
class LateShell final : public app::AppHandle {
 public:
  void show_main() override { shell.lock()->show_main(); }
  void exit_app(int code) override { shell.lock()->exit_app(code); }
  std::shared_ptr<core::EventSink> event_sink() override { return shell.lock()->event_sink(); }
  void ensure_overlay_window() override { shell.lock()->ensure_overlay_window(); }
  bool overlay_window_exists() override { return shell.lock()->overlay_window_exists(); }
  void destroy_overlay_window() override { shell.lock()->destroy_overlay_window(); }
  core::Status create_overlay_window() override { return shell.lock()->create_overlay_window(); }
  std::weak_ptr<Shell> shell;
};

class DesktopProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gdk_set_allowed_backends("x11");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no X display";
  }

  void SetUp() override {
    // Not a first run: the main window stays hidden until shown.
    testing::write_file(home_.path() / "config" / "settings.json", "{\"FirstRunComplete\": true}");
    auto config = generate_context();
    ASSERT_TRUE(config) << config.error().to_string();
    state_ = commands::new_app_state();
    ShellOptions options;
    options.config = std::move(config).value();
    options.state = state_;
    services_ = app::DesktopServices::create(handle_, state_, {});
    options.hooks = services_->hooks();
    shell_ = Shell::create(std::move(options));
    handle_->shell = shell_;
    ASSERT_TRUE(shell_->create_configured_windows());
    main_ = shell_->web_view("main");
    auto boot = core::NamedThread::start("boot", [shell = shell_, state = state_, services = services_] {
      app::boot_task(*shell, state, services);
    });
    ASSERT_TRUE(boot);
    boot_ = std::move(boot).value();
    ASSERT_TRUE(pump_until(
        [&] {
          return invoke(main_, "get_settings").contains("ok") && services_->key_grabs()->covers(0x52, 7);
        },
        60s))
        << "the start-up did not arm the default hotkeys";
  }

  testing::TempDir home_;
  testing::ScopedEnv env_{"MURMELO_HOME", home_.path().string()};
  std::shared_ptr<LateShell> handle_ = std::make_shared<LateShell>();
  std::shared_ptr<commands::AppState> state_;
  std::shared_ptr<app::DesktopServices> services_;
  std::shared_ptr<Shell> shell_;
  WebKitWebView* main_ = nullptr;
  core::NamedThread boot_;
};

// The hotkey test asks the display: a free chord is available, one another program holds is taken, and
// the program's own bindings are not mistaken for another program's.
TEST_F(DesktopProgram, TestHotkeyAnswersFromTheDisplay) {
  auto available = [&](const char* args) { return invoke(main_, "test_hotkey", args)["ok"]["available"]; };
  EXPECT_EQ(available("{modifierKeys: 3, virtualKey: 0x4B}"), true);
  EXPECT_EQ(available("{modifierKeys: 6, virtualKey: 0x78}"), true);
  testing::Desktop other;
  ASSERT_TRUE(other.grab(XK_j, ControlMask | Mod1Mask, true));
  EXPECT_EQ(available("{modifierKeys: 3, virtualKey: 0x4A}"), false);
  // Ctrl+Shift+Alt+R and +V, bound by default.
  EXPECT_EQ(available("{modifierKeys: 16391, virtualKey: 0x52}"), true);
  EXPECT_EQ(available("{modifierKeys: 7, virtualKey: 0x56}"), true);
}

// "Focused now" names the window the user came from, not the program's own window they look at.
TEST_F(DesktopProgram, DetectFocusedAppNamesTheWindowTheUserCameFrom) {
  testing::Child other({std::string(MURMELO_BIN_DIR) + "/typing_target", "murmelo-elsewhere"});
  ASSERT_EQ(other.line(), "ready");
  ASSERT_TRUE(
      pump_until([&] { return invoke(main_, "detect_focused_app")["ok"]["title"] == "murmelo-elsewhere"; }));
  shell_->show_main();
  auto focus = platform::make_x11_focused_window();
  ASSERT_TRUE(pump_until([&] { return focus->read().title == "murmelo"; }));
  const json app = invoke(main_, "detect_focused_app")["ok"];
  EXPECT_EQ(app["title"], "murmelo-elsewhere");
  EXPECT_EQ(app["exe_name"], "typing_target");
}

// While the Activation page captures a new hotkey, a chord the program holds reaches the page as keys and
// fires nothing, so the page can say which action has it; a chord another program holds, which no window
// sees, is told to the page by the back end. After the capture the program's chords are its own again.
TEST_F(DesktopProgram, HotkeyCaptureSeesChordsThatAreAlreadyTaken) {
  testing::LogCapture log;
  shell_->show_main();
  auto focus = platform::make_x11_focused_window();
  ASSERT_TRUE(pump_until([&] { return focus->read().title == "murmelo"; }));
  const auto js = [&](const std::string& body) { return testing::run_js(main_, body); };
  if (js("return !!document.getElementById('root')") != "true") GTEST_SKIP() << "the web UI is not built";
  const auto shown = [&](const std::string& text) {
    return pump_until(
        [&] { return js("return document.body.textContent.includes(" + json(text).dump() + ")") == "true"; });
  };
  const auto click = [&](const std::string& selector_js) {
    ASSERT_EQ(js("const b = " + selector_js + "; if (!b) return 'missing'; b.click(); return 'clicked'"),
              "\"clicked\"");
  };
  ASSERT_TRUE(pump_until([&] {
    return js("return [...document.querySelectorAll('.mlo-sidebar-item')].some((b) => "
              "b.textContent.startsWith('Activation'))") == "true";
  }));
  click(
      "[...document.querySelectorAll('.mlo-sidebar-item')].find((b) => "
      "b.textContent.startsWith('Activation'))");
  ASSERT_TRUE(shown("+ another way"));
  click(
      "[...document.querySelectorAll('[data-testid=action-Dictate] button')].find((b) => "
      "b.textContent === '+ another way')");
  ASSERT_TRUE(shown("Listening for your new hotkey"));
  // The program lets go of its chords for the capture, as the X server sees it.
  testing::Desktop keys;
  ASSERT_TRUE(pump_until([&] { return keys.grab(XK_r, ControlMask | ShiftMask | Mod1Mask, false); }));
  // Ctrl+Shift+Alt+R: Read selection's by default.
  const auto press_chord = [&](std::vector<KeySym> chord) {
    for (KeySym k : chord) keys.physical(k, true);
    for (auto k = chord.rbegin(); k != chord.rend(); ++k) keys.physical(*k, false);
  };
  press_chord({XK_Control_L, XK_Shift_L, XK_Alt_L, XK_r});
  EXPECT_TRUE(shown("Already taken by Read this to me.")) << js("return document.body.textContent");
  EXPECT_FALSE(log.contains("Pressed(ReadSelection)")) << "the program's own chord ran its action";

  // Another program holds Ctrl+Alt+J: its key presses reach no window of ours.
  testing::Desktop other;
  ASSERT_TRUE(other.grab(XK_j, ControlMask | Mod1Mask, true));
  click("[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Pick another')");
  ASSERT_TRUE(shown("Listening for your new hotkey"));
  press_chord({XK_Control_L, XK_Alt_L, XK_j});
  EXPECT_TRUE(shown("Your desktop already uses that one")) << js("return document.body.textContent");
  EXPECT_EQ(js("return [...document.querySelectorAll('[data-testid=capture-panel] kbd')].map((k) => "
               "k.textContent)"),
            "[\"Ctrl\",\"Alt\",\"J\"]");

  // Esc ends the capture: the program takes its chords back.
  keys.physical_click(XK_Escape);
  EXPECT_TRUE(pump_until([&] { return services_->key_grabs()->covers(0x52, 7); }));
  EXPECT_FALSE(hotkeys::hotkey_capture().active());
}

}  // namespace
}  // namespace murmelo::shell
