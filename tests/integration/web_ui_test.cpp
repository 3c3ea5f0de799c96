// The built web UI in the real WebKit views of the shell, against the real command surface with a pipeline
// on the fake sound devices and a real history store: what happens between the pages and the back end, the
// layout of every page and pill state in its window, playback of a recording, and the windows themselves.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "asr/backend.h"
#include "commands/app_state.h"
#include "commands/overlay_heartbeat.h"
#include "core/wav.h"
#include "history/history.h"
#include "hotkeys/hook_state.h"
#include "integration/web_view.h"
#include "pipeline/pipeline.h"
#include "platform/audio_host_fake.h"
#include "shell/asset_scheme.h"
#include "shell/shell.h"
#include "test_support.h"

// Last: Xlib's macros (Status among them) would rename the project's types.
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>
#undef Status

namespace murmelo::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::pump_for;
using testing::pump_until;
using testing::run_js;
using namespace std::chrono_literals;

// Every element whose box leaves the window sideways (or, with `vertical`, up or down), or leaves the box
// of the nearest ancestor that clips it: a cut-off control, label or key cap.
constexpr char kOverflowCheck[] = R"js(
  const vertical = %VERTICAL%;
  // Boxes are judged at rest: finite animations (entrances, folds) are taken to their end.
  const finite = document.getAnimations()
      .filter((a) => a.effect && a.effect.getComputedTiming().iterations !== Infinity);
  for (const a of finite) a.finish();
  await Promise.all(finite.map((a) => a.finished.catch(() => {})));
  const W = innerWidth, H = innerHeight, bad = [];
  const name = (el) => el.tagName.toLowerCase() +
      (typeof el.className === 'string' && el.className ? '.' + el.className.trim().split(/\s+/).join('.') : '') +
      ' "' + (el.textContent || '').trim().slice(0, 40) + '"';
  for (const el of document.querySelectorAll('body *')) {
    const r = el.getBoundingClientRect();
    if (r.width === 0 || r.height === 0 || getComputedStyle(el).visibility === 'hidden') continue;
    if (r.left < -0.5 || r.right > W + 0.5 || (vertical && (r.top < -0.5 || r.bottom > H + 0.5)))
      bad.push('leaves the window: ' + name(el) + ' ' + JSON.stringify([r.left, r.right, r.top, r.bottom].map(Math.round)));
    for (let a = el.parentElement; a && a !== document.body; a = a.parentElement) {
      const s = getComputedStyle(a);
      const clipsX = s.overflowX !== 'visible', clipsY = s.overflowY === 'hidden' || s.overflowY === 'clip';
      if (!clipsX && !clipsY) continue;
      const ar = a.getBoundingClientRect();
      if ((clipsX && (r.left < ar.left - 0.5 || r.right > ar.right + 0.5)) ||
          (clipsY && (r.top < ar.top - 0.5 || r.bottom > ar.bottom + 0.5)))
        bad.push('cut off: ' + name(el) + ' by ' + name(a) + ' ' +
                 JSON.stringify([r.left, r.right, r.top, r.bottom, ar.left, ar.right, ar.top, ar.bottom].map(Math.round)));
      break;
    }
  }
  return bad;
)js";

std::string overflow_check(bool vertical) {
  std::string js = kOverflowCheck;
  js.replace(js.find("%VERTICAL%"), 10, vertical ? "true" : "false");
  return js;
}

// Utility class names used by the markup that no rule of the stylesheet names (the mlo- component classes
// may be hooks without a rule of their own).
constexpr char kUndefinedClasses[] = R"js(
  const defined = new Set();
  const collect = (rules) => { for (const rule of rules) {
    if (rule.selectorText) for (const m of rule.selectorText.matchAll(/\.([A-Za-z0-9_-]+)/g)) defined.add(m[1]);
    if (rule.cssRules) collect(rule.cssRules);
  } };
  for (const sheet of document.styleSheets) collect(sheet.cssRules);
  const missing = new Set();
  for (const el of document.querySelectorAll('[class]'))
    for (const c of el.classList) if (!defined.has(c) && !c.startsWith('mlo-')) missing.add(c);
  return [...missing];
)js";

// The page shown is the only one, and its entrance has run.
constexpr char kPageIn[] = R"js(
  const pages = document.querySelectorAll('.mlo-page');
  return pages.length === 1 && pages[0].dataset.leaving !== 'true' &&
      pages[0].getAnimations().every((a) => a.playState !== 'running');
)js";

// The pill has no width change under way and no finite animation (a cross-fade) running.
constexpr char kPillAtRest[] = R"js(
  return document.querySelector('.mlo-pill').style.width === '' && document.getAnimations().every((a) =>
      a.playState !== 'running' || (a.effect && a.effect.getComputedTiming().iterations === Infinity));
)js";

void write_tone_wav(const fs::path& path, double seconds) {
  constexpr uint32_t kRate = 16000;
  auto writer = core::WavWriter::create(path, kRate);
  ASSERT_TRUE(writer) << writer.error().to_string();
  std::vector<float> samples(static_cast<size_t>(seconds * kRate));
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.2f * std::sin(2 * M_PI * 440.0 * i / kRate);
  ASSERT_TRUE(writer->write_samples(samples));
  ASSERT_TRUE(writer->finalize());
}

class WebUi : public testing::ShellFixture {
 protected:
  void prepare(commands::AppState& state) override {
    settings::AppSettings settings = settings::AppSettings::defaults();
    settings.first_run_complete = true;
    // One row on each list page, so their rows are laid out too.
    settings.dictionary.push_back({"gonna", "going to", true});
    settings.snippets.push_back({"sig", "Best regards,\nSam"});
    settings::PerAppMode mode;
    mode.name = "Terminal";
    mode.app.exe_pattern = "xterm";
    mode.enabled = true;
    settings.per_app_modes.push_back(mode);
    state.set_settings(settings);

    platform::FakeDeviceSetup mic;
    mic.name = "Built-in Mic";
    mic.config = {1, 16000, platform::SampleFormat::I16};
    host_->set_default_input(mic);
    recorder_ = std::make_shared<audio::AudioRecorder>(host_, core::Clock::real());
    state.set_pipeline(std::make_shared<pipeline::Pipeline>(
        recorder_, [&state] { return state.settings(); }, std::make_shared<asr::StubBackend>()));
    auto history = history::open();
    ASSERT_TRUE(history) << history.error().to_string();
    state.set_history(*history);
  }

  void SetUp() override {
    ShellFixture::SetUp();
    ASSERT_TRUE(pump_until([&] {
      return run_js(main_, "return location.protocol === 'app:' && document.readyState === 'complete'") ==
             "true";
    }));
    if (run_js(main_, "return !!document.getElementById('root')") != "true") {
      GTEST_SKIP() << "the web UI is not built: the shell serves its stand-in page";
    }
    ASSERT_TRUE(pump_until([&] { return sidebar_items() == 12; }));
    // A page's first answers are waited for, not a guessed time.
    ASSERT_TRUE(testing::count_unanswered_calls(main_));
  }

  void TearDown() override {
    ShellFixture::TearDown();
    state_->set_pipeline(nullptr);
  }

  int sidebar_items() {
    return std::atoi(run_js(main_, "return document.querySelectorAll('.mlo-sidebar-item').length").c_str());
  }

  // Shows the main window at `width` × `height` and waits until the page has that viewport.
  void show_main(int width, int height) {
    GtkWindow* w = shell_->window("main");
    gtk_window_resize(w, width, height);
    gtk_widget_show(GTK_WIDGET(w));
    const std::string size = "[" + std::to_string(width) + "," + std::to_string(height) + "]";
    ASSERT_TRUE(pump_until([&] { return run_js(main_, "return [innerWidth, innerHeight]") == size; }))
        << run_js(main_, "return [innerWidth, innerHeight]");
  }

  void open_page(const std::string& label) {
    const std::string item =
        "[...document.querySelectorAll('.mlo-sidebar-item')].find((b) => "
        "b.textContent.startsWith(" +
        json(label).dump() + "))";
    ASSERT_EQ(run_js(main_, item + ".click(); return true"), "true") << label;
    ASSERT_TRUE(pump_until([&] {
      return run_js(main_, "return " + item + ".getAttribute('aria-current') === 'page'") == "true";
    }));
    ASSERT_TRUE(testing::wait_for_answers(main_)) << label;
    // The page that was shown has left, and the new one has come in.
    ASSERT_TRUE(pump_until([&] { return run_js(main_, kPageIn) == "true"; })) << label;
  }

  // Clicks the first button of the main page whose text is `text`.
  std::string click_button(const std::string& text) {
    return run_js(main_,
                  "const b = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === " +
                      json(text).dump() + "); if (!b) return 'missing'; b.click(); return 'clicked'");
  }

  bool has_button(const std::string& text) {
    return run_js(main_,
                  "return [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === " +
                      json(text).dump() + ")") == "true";
  }

  bool text_shown(WebKitWebView* view, const std::string& text) {
    return pump_until([&] {
      return run_js(view, "return document.body.textContent.includes(" + json(text).dump() + ")") == "true";
    });
  }

  std::shared_ptr<platform::FakeAudioHost> host_ = std::make_shared<platform::FakeAudioHost>();
  std::shared_ptr<audio::AudioRecorder> recorder_;
};

TEST_F(WebUi, EveryPillStateFitsTheOverlayWindow) {
  WebKitWebView* overlay = shell_->web_view("overlay");
  ASSERT_TRUE(
      pump_until([&] { return run_js(overlay, "return !!document.querySelector('.mlo-pill')") == "true"; }));
  ASSERT_TRUE(pump_until([&] { return run_js(overlay, "return [innerWidth, innerHeight]") == "[380,72]"; }))
      << run_js(overlay, "return [innerWidth, innerHeight]");
  const auto emit = [&](const char* event, const json& payload) {
    ASSERT_TRUE(shell_->event_sink()->emit(event, payload));
  };
  const auto hover = [&](bool on) {
    run_js(overlay, std::string("document.querySelector('.mlo-pill').dispatchEvent(new MouseEvent('") +
                        (on ? "mouseover" : "mouseout") + "', {bubbles: true})); return true");
  };
  struct State {
    std::string name;
    std::function<void()> enter;
    std::string shown;  // the pill's data-state once entered
  };
  const State states[] = {
      {"idle",
       [&] {
         emit("pipeline://status", {{"status", "idle"}, {"message", nullptr}});
       },
       "idle"},
      {"idle + hover", [&] { hover(true); }, "idle"},
      {"listening",
       [&] {
         hover(false), emit("pipeline://status", {{"status", "listening"}, {"message", nullptr}});
       },
       "listening"},
      {"processing",
       [&] {
         emit("pipeline://status", {{"status", "processing"}, {"message", nullptr}});
       },
       "processing"},
      {"processing with a message",
       [&] {
         emit("pipeline://status",
              {{"status", "processing"},
               {"message", "Rewriting with the per-app mode for a very long program name"}});
       },
       "processing"},
      {"rewriting",
       [&] {
         emit("edit-mode://chunk", {{"text", "make this sound a lot friendlier, please"}});
       },
       "processing"},
      {"injecting",
       [&] {
         emit("pipeline://status", {{"status", "injecting"}, {"message", nullptr}});
       },
       "injecting"},
      {"done",
       [&] {
         emit("pipeline://status", {{"status", "idle"}, {"message", nullptr}});
         emit("pipeline://result", {{"text", "one two three four five six seven"}});
       },
       "result"},
      {"error, longest text",
       [&] {
         emit(
             "pipeline://status",
             {{"status", "error"}, {"message", "microphone unavailable: the device went away mid-sentence"}});
       },
       "error"},
      {"error, raw text",
       [&] {
         emit("pipeline://status", {{"status", "error"}, {"message", std::string(200, 'x')}});
       },
       "error"},
      {"speaking",
       [&] {
         emit("pipeline://status", {{"status", "speaking"}, {"message", nullptr}});
       },
       "speaking"},
      {"speaking + hover", [&] { hover(true); }, "speaking"},
  };
  for (const State& s : states) {
    s.enter();
    EXPECT_TRUE(pump_until([&] {
      return run_js(overlay, "return document.querySelector('.mlo-pill').dataset.state") ==
             json(s.shown).dump();
    })) << s.name;
    // The cross-fade and the width settle: the pill holds a width of its own while it moves to the new one.
    EXPECT_TRUE(pump_until([&] { return run_js(overlay, kPillAtRest) == "true"; })) << s.name;
    EXPECT_EQ(run_js(overlay, overflow_check(true)), "[]") << s.name;
  }
}

// The main window's default and minimum sizes, a test each so they run side by side.
struct WindowSize {
  int width;
  int height;
};

// Names the size in the test's name.
void PrintTo(const WindowSize& size, std::ostream* out) { *out << size.width << "x" << size.height; }

class WebUiPages : public WebUi, public ::testing::WithParamInterface<WindowSize> {};

TEST_P(WebUiPages, EveryPageFitsTheMainWindow) {
  const std::vector<std::string> labels = json::parse(run_js(
      main_,
      "return [...document.querySelectorAll('.mlo-sidebar-item')].map((b) => b.firstChild.textContent)"));
  ASSERT_EQ(labels.size(), 12u);
  const auto [width, height] = GetParam();
  show_main(width, height);
  for (const std::string& label : labels) {
    open_page(label);
    const std::string where = label + " at " + std::to_string(width) + "x" + std::to_string(height);
    EXPECT_EQ(run_js(main_, overflow_check(false)), "[]") << where;
    EXPECT_EQ(run_js(main_, kUndefinedClasses), "[]") << where;
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, WebUiPages, ::testing::Values(WindowSize{1000, 720}, WindowSize{720, 480}));

TEST_F(WebUi, MicTestStopsWhenTheWindowHidesAndBeforeQuit) {
  show_main(1000, 720);
  const auto start_test = [&] {
    open_page("Speech & AI");
    ASSERT_EQ(run_js(main_, "document.querySelector('button[aria-expanded]').click(); return true"), "true");
    ASSERT_TRUE(pump_until([&] { return has_button("Start"); }));
    ASSERT_EQ(click_button("Start"), "\"clicked\"");
    ASSERT_TRUE(pump_until([&] { return recorder_->capture_owner() == audio::CaptureOwner::MicTest; }));
  };
  start_test();
  gtk_widget_hide(GTK_WIDGET(shell_->window("main")));
  EXPECT_TRUE(pump_until([&] { return !recorder_->capture_owner().has_value(); }))
      << "the test outlived the window";

  show_main(1000, 720);
  start_test();
  ASSERT_EQ(click_button("Quit murmelo"), "\"clicked\"");
  ASSERT_TRUE(pump_until([&] { return shell_->quitting(); }));
  EXPECT_FALSE(recorder_->capture_owner().has_value()) << "the test was still running when the program quit";
}

// A dictation takes the microphone from a running test and ends it: the test's row goes back to rest.
TEST_F(WebUi, MicTestRowShowsTheTestThatADictationEnded) {
  // This pipeline tells the pages what it does, as the program's does.
  pipeline::PipelineServices services;
  services.settings = settings::SettingsReader([state = state_.get()] { return state->settings(); });
  services.events = shell_->event_sink();
  auto pipeline = std::make_shared<pipeline::Pipeline>(recorder_, std::make_shared<asr::StubBackend>(),
                                                       nullptr, std::move(services));
  state_->set_pipeline(pipeline);
  show_main(1000, 720);
  open_page("Speech & AI");
  ASSERT_EQ(run_js(main_, "document.querySelector('button[aria-expanded]').click(); return true"), "true");
  ASSERT_TRUE(pump_until([&] { return has_button("Start"); }));
  ASSERT_EQ(click_button("Start"), "\"clicked\"");
  ASSERT_TRUE(pump_until([&] { return recorder_->capture_owner() == audio::CaptureOwner::MicTest; }));
  ASSERT_TRUE(has_button("Stop"));

  ASSERT_TRUE(pipeline->begin_capture(pipeline::CaptureMode::Dictation, false));
  EXPECT_EQ(recorder_->capture_owner(), audio::CaptureOwner::Pipeline);
  EXPECT_TRUE(pump_until([&] { return has_button("Start") && !has_button("Stop"); }))
      << "the row still offers to stop a test that has ended";
  pipeline->cancel();
}

// A page that reloads (or whose web process ends) cannot end the hotkey capture it began: it ends with it,
// so the hotkeys do not stay silent.
TEST_F(WebUi, AHotkeyCaptureEndsWithThePageThatBeganIt) {
  ASSERT_EQ(run_js(main_, testing::invoke_js("begin_hotkey_capture", "{}")), "{\"ok\":null}");
  ASSERT_TRUE(hotkeys::hotkey_capture().active());
  webkit_web_view_reload(main_);
  EXPECT_TRUE(pump_until([&] { return !hotkeys::hotkey_capture().active(); }));
}

TEST_F(WebUi, HistoryPlaysARecordingThroughTheAssetScheme) {
  write_tone_wav(recordings() / "take.wav", 0.6);
  ASSERT_TRUE(history::insert(*state_->history(), {"hello there", "Hello there.", recordings() / "take.wav",
                                                   std::nullopt, 600, false}));
  show_main(1000, 720);
  open_page("Everything you've said");
  ASSERT_TRUE(text_shown(main_, "Hello there."));
  ASSERT_TRUE(pump_until([&] { return has_button("Play"); }));
  ASSERT_EQ(click_button("Play"), "\"clicked\"");
  // The player gets the recording and reads its length; autoplay then runs it to its end.
  ASSERT_TRUE(pump_until([&] {
    return run_js(main_,
                  "const a = document.querySelector('audio'); return !!a && isFinite(a.duration) && "
                  "a.duration > 0.5") == "true";
  })) << run_js(main_,
                "const a = document.querySelector('audio'); return a && [a.src, a.readyState, "
                "a.networkState, a.error && a.error.code]");
  EXPECT_TRUE(pump_until([&] {
    return run_js(main_, "return document.querySelector('audio') === null") == "true";
  })) << "the player never reached its end: "
      << run_js(main_,
                "const a = document.querySelector('audio'); return a && [a.paused, a.currentTime, a.ended, "
                "a.readyState, a.networkState, a.error && a.error.code]");
}

TEST_F(WebUi, DeletingAnEntryUpdatesTheSidebarCount) {
  for (const char* text : {"first", "second"})
    ASSERT_TRUE(
        history::insert(*state_->history(), {text, text, std::nullopt, std::nullopt, std::nullopt, false}));
  show_main(1000, 720);
  // The rows were added behind the page's back: the event a dictation sends makes it count again.
  ASSERT_TRUE(shell_->event_sink()->emit("history://changed", json::object()));
  const auto badge = [&] {
    return run_js(
        main_, "const b = document.querySelector('[data-testid=badge-history]'); return b && b.textContent");
  };
  ASSERT_TRUE(pump_until([&] { return badge() == "\"2\""; })) << badge();
  open_page("Everything you've said");
  ASSERT_TRUE(pump_until([&] { return has_button("Delete"); }));  // the page's rows load after it opens
  ASSERT_EQ(click_button("Delete"), "\"clicked\"");
  ASSERT_TRUE(pump_until([&] { return has_button("Delete it"); }));
  ASSERT_EQ(click_button("Delete it"), "\"clicked\"");
  EXPECT_TRUE(pump_until([&] { return badge() == "\"1\""; })) << badge();
}

TEST_F(WebUi, PauseSwitchKeepsItsStateWhenTheBackEndRefuses) {
  state_->set_pipeline(nullptr);
  show_main(1000, 720);
  ASSERT_EQ(click_button("Ready"), "\"clicked\"");
  EXPECT_TRUE(text_shown(main_, "That didn't work"));
  EXPECT_EQ(run_js(main_,
                   "return [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === "
                   "'Ready')"),
            "true");
}

TEST_F(WebUi, ClosingTheMainWindowQuitsOnlyWhenTuckAwayIsOff) {
  show_main(1000, 720);
  gtk_window_close(shell_->window("main"));
  ASSERT_TRUE(pump_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(shell_->window("main"))); }));
  pump_for(200ms);
  EXPECT_FALSE(shell_->quitting());

  state_->update_settings([](settings::AppSettings& s) { s.minimize_to_tray = false; });
  show_main(1000, 720);
  gtk_window_close(shell_->window("main"));
  EXPECT_TRUE(pump_until([&] { return shell_->quitting(); }));
}

TEST_F(WebUi, MainViewHasThePageGroundBeforeItsFirstPaint) {
  GdkRGBA ground{};
  webkit_web_view_get_background_color(main_, &ground);
  EXPECT_EQ(std::lround(ground.red * 255), 0x0c);
  EXPECT_EQ(std::lround(ground.green * 255), 0x0c);
  EXPECT_EQ(std::lround(ground.blue * 255), 0x10);
  EXPECT_EQ(ground.alpha, 1.0);
}

TEST_F(WebUi, PageLinksTheWebIconsAndTheyLoad) {
  const json icons = json::parse(run_js(main_, R"js(
    const links = [...document.querySelectorAll('link[rel~=icon], link[rel=apple-touch-icon]')];
    const sizes = await Promise.all(links.map((l) => new Promise((done) => {
      const img = new Image();
      img.onload = () => done([l.getAttribute('href'), img.naturalWidth]);
      img.onerror = () => done([l.getAttribute('href'), 0]);
      img.src = l.href;
    })));
    return sizes;
  )js"));
  EXPECT_EQ(icons, json::parse(R"([["/favicon.ico", 256], ["/icon-192.png", 192], ["/icon-512.png", 512],
                                   ["/apple-touch-icon.png", 180]])"))
      << icons.dump();
}

// Without a compositing manager nothing is see-through: the overlay's window is cut to the pill instead.
TEST_F(WebUi, OverlayIsShapedToThePillWithoutACompositor) {
  WebKitWebView* overlay = shell_->web_view("overlay");
  GtkWidget* window = GTK_WIDGET(shell_->window("overlay"));
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(window) != 0; }));
  ASSERT_FALSE(gdk_screen_is_composited(gtk_widget_get_screen(window)))
      << "a compositor runs on the test display";
  Display* display = GDK_WINDOW_XDISPLAY(gtk_widget_get_window(window));
  const Window xid = GDK_WINDOW_XID(gtk_widget_get_window(window));
  const auto bounds = [&] {
    int count = 0, ordering = 0;
    XRectangle* rects = XShapeGetRectangles(display, xid, ShapeBounding, &count, &ordering);
    int left = 10000, top = 10000, right = -1, bottom = -1;
    for (int i = 0; i < count; ++i) {
      left = std::min<int>(left, rects[i].x);
      top = std::min<int>(top, rects[i].y);
      right = std::max<int>(right, rects[i].x + rects[i].width);
      bottom = std::max<int>(bottom, rects[i].y + rects[i].height);
    }
    if (rects != nullptr) XFree(rects);
    return json::array({left, top, right, bottom});
  };
  // The pill's box as it stands now (its width eases in after the page starts).
  const auto pill = [&] {
    return json::parse(
        run_js(overlay,
               "const r = document.querySelector('.mlo-pill').getBoundingClientRect(); "
               "return [Math.floor(r.left), Math.floor(r.top), Math.ceil(r.right), Math.ceil(r.bottom)]"));
  };
  // The pill changes a few times as the page starts (its hint arrives, its width eases in), and the cut
  // follows each change a moment later: compare once those first changes have run out.
  testing::pump_for(std::chrono::milliseconds(1500));
  json cut, box;
  EXPECT_TRUE(pump_until([&] {
    cut = bounds();
    box = pill();
    return cut == box;
  })) << cut.dump()
      << " pill " << box.dump();
}

// The overlay's page says once that it runs; after that the watchdog's checks are answered by the shell
// from what WebKit knows of the page, so an idle pill is never woken to prove it lives, and a page whose web
// process is gone is no longer answered for (the watchdog rebuilds it).
TEST_F(WebUi, TheShellAnswersForTheOverlayWithoutWakingItsPage) {
  WebKitWebView* overlay = shell_->web_view("overlay");
  ASSERT_TRUE(
      pump_until([&] { return run_js(overlay, "return !!document.querySelector('.mlo-pill')") == "true"; }));
  // Counts the heartbeats the page sends from here on; the count is checked to see one. (Within this test
  // process the pill's own first beat may come at uptime 0, which reads as none.)
  ASSERT_EQ(run_js(overlay, R"js(
    const channel = window.webkit.messageHandlers.invoke;
    const post = channel.postMessage.bind(channel);
    window.__beats = 0;
    channel.postMessage = (m) => { if (m && m.cmd === 'overlay_heartbeat') window.__beats++; return post(m); };
    await window.murmelo.invoke('overlay_heartbeat');
    const seen = window.__beats;
    window.__beats = 0;
    return seen;
  )js"),
            "1");
  ASSERT_NE(commands::OVERLAY_LAST_HEARTBEAT().load(), 0u);

  for (int tick = 0; tick < 3; ++tick) {
    commands::OVERLAY_LAST_HEARTBEAT().store(1);  // an old beat
    shell_->ensure_overlay_window();              // the watchdog's tick
    EXPECT_GT(commands::OVERLAY_LAST_HEARTBEAT().load(), 1u) << "a live page was not answered for";
    pump_for(1500ms);
  }
  EXPECT_EQ(run_js(overlay, "return window.__beats"), "0") << "the page was woken to send heartbeats";

  webkit_web_view_terminate_web_process(overlay);
  pump_for(300ms);
  commands::OVERLAY_LAST_HEARTBEAT().store(1);
  shell_->ensure_overlay_window();
  EXPECT_EQ(commands::OVERLAY_LAST_HEARTBEAT().load(), 1u)
      << "a page without its web process was answered for";
}

}  // namespace
}  // namespace murmelo::shell
