// The shell inside the test process, with real WebKit web views under the private X display: the invoke
// channel from the app's pages and from a foreign page, the capability policy, events, navigation and the
// asset scheme's confinement.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "asr/backend.h"
#include "audio/recorder.h"
#include "commands/app_state.h"
#include "commands/overlay_heartbeat.h"
#include "core/clock.h"
#include "core/panic.h"
#include "integration/hotkeys/x11_desktop.h"
#include "integration/tray_menu.h"
#include "integration/web_view.h"
#include "integration/web_view_driver.h"
#include "llm/llm_backend.h"
#include "pipeline/pipeline.h"
#include "platform/audio_host_fake.h"
#include "settings/data_dir.h"
#include "shell/asset_scheme.h"
#include "shell/overlay_geometry.h"
#include "shell/shell.h"
#include "shell/tray.h"
#include "test_support.h"

// After Xlib (x11_desktop.h), whose Status macro has been taken back.
#include <gdk/gdkx.h>

namespace murmelo::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using testing::invoke_js;
using testing::pump_until;
using testing::run_js;

class ShellBridge : public testing::ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    ASSERT_TRUE(pump_until([&] { return run_js(main_, "return typeof window.murmelo") == "\"object\""; }));
  }
};

TEST_F(ShellBridge, AppPageReachesCommandsAndAllowedShellOperations) {
  const json paths = json::parse(run_js(main_, invoke_js("app_paths")));
  EXPECT_EQ(paths["ok"]["base"], settings::data_dir().string());
  EXPECT_EQ(paths["ok"]["history_db"], (settings::data_dir() / "history.db").string());

  const json settings = json::parse(run_js(main_, invoke_js("get_settings")));
  EXPECT_EQ(settings["ok"]["SchemaVersion"], 13);

  struct Case {
    std::string cmd;
    std::string args;
    std::string error;
  };
  const Case cases[] = {
      {"no_such_command", "{}", "Command no_such_command not found"},
      {"Get_settings", "{}", "Command Get_settings not found"},
      {"list_history", "{limit: 'ten'}",
       "invalid args `limit` for command `list_history`: expected an unsigned 32-bit integer, found a "
       "string"},
      {"delete_history_entry", "{}",
       "invalid args `id` for command `delete_history_entry`: command delete_history_entry missing required "
       "key id"},
      {"list_history", "{}", "history store not ready"},
      {"start_mic_test", "{}", "pipeline not initialized"},
      {"shell:window_minimize", "{}",
       "the access policy does not allow shell:window_minimize from this window"},
  };
  for (const Case& c : cases) {
    const json answer = json::parse(run_js(main_, invoke_js(c.cmd, c.args)));
    EXPECT_EQ(answer.value("err", ""), c.error) << c.cmd << " " << answer.dump();
  }
  EXPECT_EQ(json::parse(run_js(main_, invoke_js("shell:app_version")))["ok"], "0.4.1");
  EXPECT_EQ(json::parse(run_js(main_, "return await window.murmelo.appVersion()")), "0.4.1");
  // The overlay page is granted the same operations under its own label.
  WebKitWebView* overlay = shell_->web_view("overlay");
  ASSERT_TRUE(pump_until([&] { return run_js(overlay, "return typeof window.murmelo") == "\"object\""; }));
  EXPECT_EQ(json::parse(run_js(overlay, invoke_js("shell:window_scale_factor")))["ok"], 1.0);
}

TEST_F(ShellBridge, ForeignPageCannotInvoke) {
  WebKitWebView* foreign = shell_->create_detached_view("main");
  webkit_web_view_load_html(foreign, "<html><body>elsewhere</body></html>", "http://foreign.invalid/");
  pump_until([&] { return !webkit_web_view_is_loading(foreign); });
  // No bridge is injected outside the app's origin, and the raw channel is refused natively.
  EXPECT_EQ(run_js(foreign, "return typeof window.murmelo"), "\"undefined\"");
  const std::string answer = run_js(
      foreign,
      "try { await window.webkit.messageHandlers.invoke.postMessage("
      "{cmd: 'app_paths', args: {}}); return 'accepted'; } catch (e) { return String(e.message || e); }");
  EXPECT_NE(answer.find(kForeignOriginRefusal), std::string::npos) << answer;
  // Nor does it get recordings.
  testing::write_file(recordings() / "a.wav", "RIFF");
  EXPECT_EQ(run_js(foreign, "try { await fetch(" + json(asset_url_for(recordings() / "a.wav")).dump() +
                                "); return 'fetched'; } catch (e) { return 'refused'; }"),
            "\"refused\"");
  g_object_unref(foreign);
}

TEST_F(ShellBridge, EventsReachEveryListeningPageUntilUnlistened) {
  ASSERT_EQ(run_js(main_,
                   "window.__got = []; window.__stop = window.murmelo.listen('test://ping', "
                   "(e) => window.__got.push([e.event, e.payload])); return true"),
            "true");
  ASSERT_TRUE(shell_->event_sink()->emit("test://ping", json{{"n", 1}, {"text", "\u00e9\u2028"}}));
  ASSERT_TRUE(pump_until([&] { return run_js(main_, "return window.__got.length") == "1"; }));
  const json got = json::parse(run_js(main_, "return window.__got"));
  EXPECT_EQ(got[0][0], "test://ping");
  EXPECT_EQ(got[0][1]["text"], "\u00e9\u2028");
  run_js(main_,
         "window.__stop(); window.__after = 0; window.murmelo.listen('test://after', () => window.__after++);"
         "return true");
  ASSERT_TRUE(shell_->event_sink()->emit("test://ping", json{{"n", 2}}));
  // Events reach a page in the order they were sent: once the next one is in, the unlistened one had its
  // chance.
  ASSERT_TRUE(shell_->event_sink()->emit("test://after", json{}));
  ASSERT_TRUE(pump_until([&] { return run_js(main_, "return window.__after") == "1"; }));
  EXPECT_EQ(run_js(main_, "return window.__got.length"), "1");
}

TEST_F(ShellBridge, NavigationAwayFromTheAppIsRefused) {
  const std::string before = webkit_web_view_get_uri(main_);
  run_js(main_, "location.href = 'http://example.invalid/'; return true");
  pump_until([] { return false; }, std::chrono::milliseconds(500));
  EXPECT_EQ(std::string(webkit_web_view_get_uri(main_)), before);
}

TEST_F(ShellBridge, AppPagesRunUnderTheContentSecurityPolicy) {
  // No inline script, no requests from script to anything but the asset scheme.
  EXPECT_EQ(run_js(main_,
                   "const s = document.createElement('script'); s.textContent = 'window.__inline = 1';"
                   "document.body.append(s); return window.__inline === undefined"),
            "true");
  EXPECT_EQ(
      run_js(main_, "try { await fetch('/index.html'); return 'fetched'; } catch (e) { return 'blocked'; }"),
      "\"blocked\"");
  // Inline style attributes do apply.
  EXPECT_EQ(run_js(main_,
                   "const d = document.createElement('div'); d.setAttribute('style', 'width: 7px');"
                   "document.body.append(d); return d.getBoundingClientRect().width"),
            "7");
}

TEST_F(ShellBridge, AssetSchemeServesRecordingsOnly) {
  testing::write_file(recordings() / "take 1.wav", "RIFF0123456789");
  testing::write_file(home_.path() / "config" / "settings.json", "{\"secret\": 1}");
  fs::create_directory_symlink(home_.path() / "config", recordings() / "config-link");

  const auto fetch = [&](const fs::path& path, const std::string& range) {
    const std::string headers = range.empty() ? "{}" : "{headers: {Range: " + json(range).dump() + "}}";
    return run_js(main_, "try { const r = await fetch(" + json(asset_url_for(path)).dump() + ", " + headers +
                             "); return [r.status, await r.text()]; } catch (e) { return 'refused'; }");
  };
  EXPECT_EQ(json::parse(fetch(recordings() / "take 1.wav", "")), json::array({200, "RIFF0123456789"}));
  EXPECT_EQ(json::parse(fetch(recordings() / "take 1.wav", "bytes=4-7")), json::array({206, "0123"}));
  EXPECT_EQ(fetch(home_.path() / "config" / "settings.json", ""), "\"refused\"");
  EXPECT_EQ(fetch(recordings() / ".." / "config" / "settings.json", ""), "\"refused\"");
  EXPECT_EQ(fetch(recordings() / "config-link" / "settings.json", ""), "\"refused\"");
  EXPECT_EQ(fetch(recordings() / "missing.wav", ""), "\"refused\"");
}

}  // namespace
}  // namespace murmelo::shell

namespace murmelo::shell {
namespace {

TEST_F(ShellBridge, CloseButtonHidesTheMainWindowAndShowMainBringsItBack) {
  GtkWindow* main = shell_->window("main");
  shell_->show_main();
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_visible(GTK_WIDGET(main)) != 0; }));
  gtk_window_close(main);
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_visible(GTK_WIDGET(main)) == 0; }));
  EXPECT_EQ(shell_->window("main"), main);  // hidden, not destroyed
  shell_->show_main();
  EXPECT_TRUE(pump_until([&] { return gtk_widget_get_visible(GTK_WIDGET(main)) != 0; }));
}

TEST_F(ShellBridge, OverlayIsRebuiltUnderItsLabelOnly) {
  EXPECT_TRUE(shell_->overlay_window_exists());
  commands::OVERLAY_LAST_HEARTBEAT().store(1234);
  const core::Status duplicate = shell_->create_overlay_window();
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().to_string(), "a window labelled \"overlay\" already exists");
  EXPECT_EQ(commands::OVERLAY_LAST_HEARTBEAT().load(), 0u);  // reset before the build, whatever its outcome
  shell_->destroy_overlay_window();
  EXPECT_FALSE(shell_->overlay_window_exists());
  const std::uint64_t before = core::uptime_ms();
  ASSERT_TRUE(shell_->create_overlay_window());
  EXPECT_TRUE(shell_->overlay_window_exists());
  EXPECT_GE(commands::OVERLAY_GRACE_UNTIL().load(), before + commands::kOverlayGraceMs);
  // Ensure shows the rebuilt window without taking the focus.
  shell_->ensure_overlay_window();
  GtkWidget* overlay = GTK_WIDGET(shell_->window("overlay"));
  EXPECT_TRUE(gtk_widget_get_visible(overlay));
  EXPECT_FALSE(gtk_window_get_accept_focus(GTK_WINDOW(overlay)));
  EXPECT_TRUE(pump_until(
      [&] { return run_js(shell_->web_view("overlay"), "return typeof window.murmelo") == "\"object\""; }));
}

// The overlay's check asks the X server nothing while the display has reported no change since the last
// check found the pill in order (every request also wakes the window manager). Whatever another program
// then does to it, the next checks still bring it back on top and in place, and settle again.
TEST_F(ShellBridge, OverlayCheckIsQuietUntilSomethingMovesCoversOrMinimisesThePill) {
  Display* ours = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  GtkWidget* widget = GTK_WIDGET(shell_->window("overlay"));
  const auto requests_of_one_check = [&] {
    const unsigned long before = XNextRequest(ours);
    shell_->ensure_overlay_window();
    return XNextRequest(ours) - before;
  };
  const auto quiet = [&] {
    return pump_until([&] { return requests_of_one_check() == 0; }, std::chrono::seconds(10));
  };
  testing::Desktop other;
  Display* x = other.display();
  Window overlay = 0;  // once shown
  // Bottom to top, as the window manager keeps them.
  const auto stacking = [&] {
    std::vector<Window> order;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, left = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(x, DefaultRootWindow(x), XInternAtom(x, "_NET_CLIENT_LIST_STACKING", False), 0,
                           1024, False, XA_WINDOW, &type, &format, &count, &left, &data) == Success &&
        data != nullptr) {
      const auto* ids = reinterpret_cast<const Window*>(data);
      order.assign(ids, ids + count);
      XFree(data);
    }
    return order;
  };
  const auto above = [&](Window a, Window b) {
    const std::vector<Window> order = stacking();
    const auto ia = std::find(order.begin(), order.end(), a), ib = std::find(order.begin(), order.end(), b);
    return ia != order.end() && ib != order.end() && ia > ib;
  };
  const auto in_place = [&] {
    const PixelRect frame = shell_->window_frame("overlay");
    return frame.width > 0 &&
           !overlay_needs_move(PixelPoint{frame.x, frame.y},
                               overlay_target({0, 0, 1920, 1080}, frame.width, frame.height));
  };
  const auto in_order = [&] {
    GdkWindow* gdk = gtk_widget_get_window(widget);
    return gtk_widget_get_mapped(widget) && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) == 0 &&
           in_place();
  };

  ASSERT_TRUE(pump_until([&] {
    shell_->ensure_overlay_window();
    return in_order();
  }));
  overlay = GDK_WINDOW_XID(gtk_widget_get_window(widget));
  ASSERT_TRUE(quiet()) << "a check of an overlay nobody touched still asks the X server";

  // Another always-on-top window opened over the pill.
  const Window cover = XCreateSimpleWindow(x, DefaultRootWindow(x), 700, 900, 500, 150, 0, 0, 0);
  Atom state_above = XInternAtom(x, "_NET_WM_STATE_ABOVE", False);
  XChangeProperty(x, cover, XInternAtom(x, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&state_above), 1);
  XMapRaised(x, cover);
  XSync(x, False);
  ASSERT_TRUE(pump_until([&] { return above(cover, overlay); }));
  struct Case {
    const char* what;
    std::function<void()> act;
  };
  const Case cases[] = {
      {"opened over", [] {}},
      {"raised over", [&] { XRaiseWindow(x, cover); }},
      {"lowered", [&] { XLowerWindow(x, overlay); }},
      {"moved", [&] { XMoveWindow(x, overlay, 20, 30); }},
      {"minimised", [&] { XIconifyWindow(x, overlay, DefaultScreen(x)); }},
  };
  for (const Case& c : cases) {
    c.act();
    XSync(x, False);
    // The window manager carries the change out in its own time: a check made before that finds the pill
    // still in order, and would be no test of the repair.
    EXPECT_TRUE(pump_until([&] { return !(in_order() && above(overlay, cover)); }))
        << c.what << ": not carried out";
    EXPECT_TRUE(pump_until([&] {
      shell_->ensure_overlay_window();
      return in_order() && above(overlay, cover);
    })) << c.what;
    EXPECT_TRUE(quiet()) << c.what << ": the checks do not settle again";
  }
  XDestroyWindow(x, cover);
  XSync(x, False);
}

// Runs `f` on a thread of its own while the main loop keeps turning, for calls that need the main thread
// to answer them (the tray's menu is served from it).
template <class F>
auto off_main(F f) -> decltype(f()) {
  std::optional<decltype(f())> out;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    out.emplace(f());
    done.store(true);
  });
  pump_until([&] { return done.load(); }, std::chrono::seconds(60));
  worker.join();
  return std::move(*out);
}

// Window work asked for from another thread ends for the caller: a function that throws comes back as an
// error, and a main loop that does not get to the work lets the caller go at the deadline.
TEST_F(ShellBridge, MainThreadWorkThatThrowsOrWaitsTooLongEndsTheCallersWait) {
  std::vector<std::string> panics;
  core::PanicHook previous = core::take_panic_hook();
  core::set_panic_hook([&](const core::PanicInfo& info) { panics.push_back(info.payload.value_or("?")); });
  const core::Status thrown = off_main(
      [&] { return shell_->run_on_main_and_wait([] { throw std::runtime_error("window work broke"); }); });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().to_string(), "the window work failed: window work broke");
  EXPECT_EQ(panics, std::vector<std::string>{"window work broke"});

  // The main loop is busy (not turning) for longer than the caller waits; the work still runs later.
  auto ran = std::make_shared<std::atomic<bool>>(false);
  std::optional<core::Status> late;
  std::thread caller([&] {
    late = shell_->run_on_main_and_wait([ran] { ran->store(true); }, std::chrono::milliseconds(200));
  });
  caller.join();
  core::set_panic_hook(std::move(previous));
  ASSERT_TRUE(late.has_value());
  ASSERT_FALSE(*late);
  EXPECT_EQ(late->error().to_string(), "the main thread did not get to the window work in time");
  EXPECT_TRUE(pump_until([&] { return ran->load(); }));
}

// The tray's "Pause hotkey" mark follows the paused flag also when the page pauses: the real page, the real
// command and pipeline, and the tray as the session bus shows it.
TEST_F(ShellBridge, TrayPauseMarkFollowsAPauseMadeFromTheWindow) {
  pipeline::PipelineServices services;
  services.events = shell_->event_sink();
  auto pipeline = std::make_shared<pipeline::Pipeline>(
      std::make_shared<audio::AudioRecorder>(std::make_shared<platform::FakeAudioHost>(),
                                             core::Clock::real()),
      std::make_shared<asr::StubBackend>(), std::make_shared<llm::NoopBackend>(), std::move(services));
  state_->set_pipeline(pipeline);
  ASSERT_TRUE(install_tray(*shell_, TrayActions{}));
  std::unique_ptr<testing::TrayMenu> tray = off_main([] { return testing::find_tray(::getpid()); });
  ASSERT_TRUE(tray);
  const auto mark = [&] { return off_main([&] { return tray->toggle_state("Pause hotkey"); }); };
  EXPECT_EQ(mark(), 0);
  for (const bool paused : {true, false}) {
    ASSERT_EQ(
        json::parse(run_js(main_, invoke_js("set_paused", paused ? "{paused: true}" : "{paused: false}"))),
        json::parse(R"({"ok":null})"));
    EXPECT_EQ(pipeline->is_paused(), paused);
    EXPECT_TRUE(pump_until([&] { return mark() == (paused ? 1 : 0); }, std::chrono::seconds(10))) << paused;
  }
}

// The built web UI in the real web view, against the real command surface (no pipeline, no history store):
// the first run shows the onboarding, every page of the main window renders without an uncaught error,
// and the overlay shows its pill. The windows stay hidden, so text is read as the document holds it.
TEST_F(ShellBridge, TheWebUiRendersEveryPageAndThePill) {
  if (run_js(main_, "return !!document.getElementById('root')") != "true") {
    GTEST_SKIP() << "the web UI is not built: the shell serves its stand-in page";
  }
  const auto text_shown = [&](WebKitWebView* view, const std::string& text) {
    return pump_until([&] {
      return run_js(view, "return document.body.textContent.includes(" + json(text).dump() + ")") == "true";
    });
  };
  EXPECT_TRUE(text_shown(main_, "Hey. Talk to your computer."));

  settings::AppSettings settings = settings::AppSettings::defaults();
  settings.first_run_complete = true;
  state_->set_settings(settings);
  run_js(main_, "location.reload(); return true");
  ASSERT_TRUE(pump_until(
      [&] { return run_js(main_, "return document.querySelectorAll('.mlo-sidebar-item').length") == "12"; }));
  ASSERT_TRUE(testing::count_unanswered_calls(main_));
  run_js(main_,
         "window.__errors = []; window.addEventListener('error', (e) => "
         "window.__errors.push(String(e.message)));"
         "return true");
  for (int i = 0; i < 12; ++i) {
    const std::string item = "document.querySelectorAll('.mlo-sidebar-item')[" + std::to_string(i) + "]";
    const std::string label = run_js(main_, "return " + item + ".textContent");
    run_js(main_, item + ".click(); return true");
    EXPECT_TRUE(pump_until([&] {
      return run_js(main_, "return " + item +
                               ".getAttribute('aria-current') === 'page' && "
                               "document.querySelector('main, #root').textContent.length > 0") == "true";
    })) << label;
    EXPECT_TRUE(testing::wait_for_answers(main_)) << label;  // the page's first calls
    EXPECT_EQ(run_js(main_, "return document.getElementById('root').childElementCount > 0"), "true") << label;
    EXPECT_EQ(run_js(main_, "return window.__errors"), "[]") << label;
  }

  WebKitWebView* overlay = shell_->web_view("overlay");
  EXPECT_TRUE(
      pump_until([&] { return run_js(overlay, "return !!document.querySelector('.mlo-pill')") == "true"; }));
}

}  // namespace
}  // namespace murmelo::shell
