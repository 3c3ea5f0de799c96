// The built web UI in the real WebKit views of the shell, against the real command surface with a pipeline
// on the fake sound devices and a real history store: what happens between the pages and the back end, the
// layout of every page and pill state in its window, playback of a recording, and the windows themselves.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "asr/backend.h"
#include "commands/app_state.h"
#include "commands/overlay_heartbeat.h"
#include "core/wav.h"
#include "fakes/fake_http_server.h"
#include "history/history.h"
#include "hotkeys/hook_state.h"
#include "integration/web_view.h"
#include "pipeline/pipeline.h"
#include "platform/audio_host_fake.h"
#include "platform/focused_window.h"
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

// What a filled page must not do at rest: scroll sideways (the page or any box that scrolls, other than a
// text field's own line), let a control or text stick out of the panel it sits in (a card, a field, a note:
// anything with a ground or a border of its own), or lay one text or control over another.
constexpr char kLayoutCheck[] = R"js(
  const finite = document.getAnimations()
      .filter((a) => a.effect && a.effect.getComputedTiming().iterations !== Infinity);
  for (const a of finite) a.finish();
  await Promise.all(finite.map((a) => a.finished.catch(() => {})));
  const bad = [];
  const name = (el) => el.tagName.toLowerCase() +
      (typeof el.className === 'string' && el.className ? '.' + el.className.trim().split(/\s+/).join('.') : '') +
      ' "' + (el.textContent || '').trim().slice(0, 40) + '"';
  const box = (r) => JSON.stringify([r.left, r.right, r.top, r.bottom].map(Math.round));
  const unseen = (el) => {
    for (let a = el; a && a !== document.documentElement; a = a.parentElement) {
      const s = getComputedStyle(a);
      if (s.display === 'none' || s.visibility === 'hidden' || s.opacity === '0') return true;
    }
    return false;
  };
  const all = [...document.querySelectorAll('body *')];
  // Sideways scrolling.
  for (const el of [document.scrollingElement, ...all]) {
    if (el.matches('input, textarea')) continue;
    const s = getComputedStyle(el);
    const scrolls = el === document.scrollingElement || s.overflowX === 'auto' || s.overflowX === 'scroll';
    if (scrolls && el.scrollWidth > el.clientWidth + 1)
      bad.push('scrolls sideways: ' + name(el) + ' ' + el.scrollWidth + ' > ' + el.clientWidth);
  }
  // A panel: a box with a ground or a border of its own.
  const panel = (el) => {
    const s = getComputedStyle(el);
    return (s.backgroundColor !== 'rgba(0, 0, 0, 0)' && s.backgroundColor !== 'transparent') ||
        parseFloat(s.borderLeftWidth) > 0 || parseFloat(s.borderTopWidth) > 0;
  };
  for (const el of all) {
    const r = el.getBoundingClientRect();
    if (r.width === 0 || r.height === 0 || unseen(el)) continue;
    for (let a = el.parentElement; a && a !== document.body; a = a.parentElement) {
      if (!panel(a)) continue;
      const ar = a.getBoundingClientRect();
      if (r.left < ar.left - 0.5 || r.right > ar.right + 0.5)
        bad.push('past its panel: ' + name(el) + ' ' + box(r) + ' in ' + name(a) + ' ' + box(ar));
      break;
    }
  }
  // Overlap: the lines of each text and the boxes of controls, key caps and pictures, each cut to what the
  // boxes around it let show (a text also to its own box), looked at with the page scrolled from top to end.
  const atomic = 'button, input, textarea, select, canvas, svg, img, kbd, [role=switch], [role=combobox]';
  const clipTo = (from, r) => {
    let [l, t, rr, b] = [r.left, r.top, r.right, r.bottom];
    for (let a = from; a && a !== document.body; a = a.parentElement) {
      const s = getComputedStyle(a);
      if (s.overflowX !== 'visible' || s.overflowY !== 'visible') {
        const ar = a.getBoundingClientRect();
        l = Math.max(l, ar.left); t = Math.max(t, ar.top); rr = Math.min(rr, ar.right); b = Math.min(b, ar.bottom);
      }
    }
    return rr - l > 1 && b - t > 1 ? {left: l, top: t, right: rr, bottom: b} : null;
  };
  const atomEls = all.filter((el) => el.matches(atomic) && !unseen(el) &&
      !(el.parentElement && el.parentElement.closest(atomic)));
  const texts = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const el = n.parentElement;
    if (n.textContent.trim() && el && !el.closest(atomic) && !unseen(el) && !el.closest('style, script'))
      texts.push(n);
  }
  const overlaps = new Set();
  const main = document.querySelector('main');
  for (let y = 0; ; y += Math.max(100, main.clientHeight / 2)) {
    main.scrollTop = y;
    const atoms = [];
    for (const el of atomEls) {
      const r = clipTo(el.parentElement, el.getBoundingClientRect());
      if (r) atoms.push({el, r, what: name(el)});
    }
    for (const n of texts) {
      const range = document.createRange();
      range.selectNodeContents(n);
      for (const line of range.getClientRects()) {
        const r = clipTo(n.parentElement, line);
        if (r) atoms.push({el: n.parentElement, r, what: '"' + n.textContent.trim().slice(0, 40) + '"'});
      }
    }
    for (let i = 0; i < atoms.length; ++i) {
      for (let j = i + 1; j < atoms.length; ++j) {
        const p = atoms[i], q = atoms[j];
        if (p.el === q.el || p.el.contains(q.el) || q.el.contains(p.el)) continue;
        const w = Math.min(p.r.right, q.r.right) - Math.max(p.r.left, q.r.left);
        const h = Math.min(p.r.bottom, q.r.bottom) - Math.max(p.r.top, q.r.top);
        if (w > 1 && h > 1) overlaps.add('overlap: ' + p.what + ' and ' + q.what);
      }
    }
    if (main.scrollTop + main.clientHeight >= main.scrollHeight - 1) break;
  }
  main.scrollTop = 0;
  bad.push(...overlaps);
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

// The window the pipeline takes as the one the user works in, set by the test.
class SetFocus final : public platform::FocusedWindowSource {
 public:
  platform::FocusedWindow read() override {
    std::lock_guard lock(mutex_);
    return window_;
  }
  void set(platform::FocusedWindow window) {
    std::lock_guard lock(mutex_);
    window_ = std::move(window);
  }

 private:
  std::mutex mutex_;
  platform::FocusedWindow window_;
};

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
    pipeline::PipelineServices services;
    services.settings = [&state] { return state.settings(); };
    services.focus = focus_;
    state.set_pipeline(std::make_shared<pipeline::Pipeline>(recorder_, std::make_shared<asr::StubBackend>(),
                                                            nullptr, std::move(services)));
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

  // Loads the main page again, so the shell reads the settings anew.
  void reload_main() {
    ASSERT_EQ(run_js(main_, "window.__before_reload = true; location.reload(); return true"), "true");
    ASSERT_TRUE(pump_until([&] {
      return run_js(main_, "return !window.__before_reload && document.readyState === 'complete'") == "true";
    }));
    ASSERT_TRUE(pump_until([&] { return sidebar_items() == 12; }));
    ASSERT_TRUE(testing::count_unanswered_calls(main_));
  }

  std::shared_ptr<platform::FakeAudioHost> host_ = std::make_shared<platform::FakeAudioHost>();
  std::shared_ptr<audio::AudioRecorder> recorder_;
  std::shared_ptr<SetFocus> focus_ = std::make_shared<SetFocus>();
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
      // The sentences a user must act on are read whole, not cut.
      {"error, no speech model",
       [&] {
         emit("pipeline://status",
              {{"status", "error"},
               {"message",
                "No speech model is installed yet, so nothing was typed — get one in Settings → Speech & AI, "
                "or with pullweight."}});
       },
       "error"},
      {"error, nothing highlighted",
       [&] {
         emit("pipeline://status",
              {{"status", "error"}, {"message", "Highlight some text first, then hold the Edit hotkey."}});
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
      {"waiting for the speech model",
       [&] {
         hover(false);
         emit("pipeline://status",
              {{"status", "processing"},
               {"message", "Loading the speech model — your words will follow once it's ready."}});
       },
       "processing"},
      {"idle while the speech model loads",
       [&] {
         emit("asr://model-loading", {{"loading", true}, {"model", "parakeet-tdt"}});
         emit("pipeline://status", {{"status", "idle"}, {"message", nullptr}});
       },
       "idle"},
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
    if (s.name.rfind("error, ", 0) == 0 && s.name != "error, raw text") {
      EXPECT_EQ(run_js(overlay, R"js(
        const t = document.querySelector('[data-testid="pill-error-text"]');
        return !!t && t.scrollHeight <= t.clientHeight + 1 && t.scrollWidth <= t.clientWidth + 1
            && getComputedStyle(t).textOverflow !== 'ellipsis';)js"),
                "true")
          << s.name << ": the sentence is cut";
    }
  }
}

// The main window's default and minimum sizes, a test each so they run side by side.
struct WindowSize {
  int width;
  int height;
};

// Names the size in the test's name.
void PrintTo(const WindowSize& size, std::ostream* out) { *out << size.width << "x" << size.height; }

// Writes what the view shows to `path` as a PNG.
bool snapshot(WebKitWebView* view, const fs::path& path) {
  struct Shot {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  };
  auto shot = std::make_shared<Shot>();
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        const std::unique_ptr<std::shared_ptr<Shot>> out(static_cast<std::shared_ptr<Shot>*>(data));
        (*out)->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, nullptr);
        (*out)->done = true;
      },
      new std::shared_ptr<Shot>(shot));
  if (!pump_until([&] { return shot->done; }) || shot->surface == nullptr) return false;
  const bool written = cairo_surface_write_to_png(shot->surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(shot->surface);
  return written;
}

// Every page as a user who has used the program for a while sees it: many history rows, long texts and
// names, a pattern as long as a user may save, two ways to start each action, and every card of Talk.
class WebUiPages : public WebUi, public ::testing::WithParamInterface<WindowSize> {
 protected:
  void prepare(commands::AppState& state) override {
    WebUi::prepare(state);
    settings::AppSettings s = state.settings();
    const std::string long_words =
        "Please remember to send the quarterly figures to accounting before Thursday afternoon, and copy "
        "everyone on the distribution list including the regional managers";
    s.use_ai_enhancement = true;
    s.llm_runtime = settings::LlmRuntime::Embedded;
    const int32_t all_mods = settings::kModCtrl | settings::kModShift | settings::kModAlt | settings::kModWin;
    const std::vector<std::pair<settings::HotkeyAction, const char*>> second_ways = {
        {settings::HotkeyAction::Dictate, "Ctrl+Shift+Alt+Win+F12"},
        {settings::HotkeyAction::EditMode, "Ctrl+Shift+Alt+Win+E"},
        {settings::HotkeyAction::ReadSelection, "Ctrl+Shift+Alt+Win+R"},
        {settings::HotkeyAction::ReadClipboard, "Ctrl+Shift+Alt+Win+V"},
        {settings::HotkeyAction::StopSpeaking, "Ctrl+Shift+Alt+Win+S"},
    };
    for (const auto& [action, keys] : second_ways) {
      s.bindings.push_back(
          {all_mods | settings::kModNoRepeat, 0x7B, keys, settings::HotkeyMode::Toggle, action});
    }
    for (int i = 0; i < 8; ++i) {
      s.dictionary.push_back({"acronym number " + std::to_string(i) + " spelled out in full",
                              "Application Programming Interface Gateway Service " + std::to_string(i),
                              i % 2 == 0});
    }
    s.snippets.push_back(
        {"quarterly-report-signature-with-address", long_words + ".\n\n" + long_words + "."});
    s.snippets.push_back({"addr", "Sam Example\nSomewhere Street 1234\n" + long_words});
    settings::PerAppMode mode;
    mode.name = "A mode with a rather long name for the terminal emulator";
    mode.app.exe_pattern = std::string(159, 'x');
    mode.app.class_pattern = "org.example.VeryLongApplicationWindowClassName";
    mode.system_prompt = long_words;
    mode.format_hint = settings::FormatHint::Markdown;
    mode.enabled = true;
    s.per_app_modes.push_back(mode);
    s.custom_prompts.push_back({"Formal letter with a long descriptive name", long_words, false});
    state.set_settings(s);
    focus_->set({"org.example.VeryLongApplicationWindowClassName", "a window",
                 "/opt/apps/" + std::string(159, 'x') + "-terminal-emulator", 7});

    write_tone_wav(recordings() / "take.wav", 0.3);
    for (int i = 0; i < 40; ++i) {
      const std::string text = i % 3 == 0 ? std::string(long_words).append(" ").append(long_words)
                                          : "Short line number " + std::to_string(i);
      ASSERT_TRUE(history::insert(
          *state.history(),
          {text, text, i % 2 == 0 ? std::optional(recordings() / "take.wav") : std::nullopt,
           "a-program-with-an-unusually-long-executable-name-" + std::to_string(i), 4200, i % 5 == 0}));
    }
  }
};

TEST_P(WebUiPages, EveryFilledPageFitsTheMainWindow) {
  const std::vector<std::string> labels = json::parse(run_js(
      main_,
      "return [...document.querySelectorAll('.mlo-sidebar-item')].map((b) => b.firstChild.textContent)"));
  ASSERT_EQ(labels.size(), 12u);
  const auto [width, height] = GetParam();
  show_main(width, height);
  const char* shots = std::getenv("MURMELO_UI_SHOTS");
  for (size_t i = 0; i < labels.size(); ++i) {
    const std::string& label = labels[i];
    open_page(label);
    const std::string where = label + " at " + std::to_string(width) + "x" + std::to_string(height);
    EXPECT_EQ(run_js(main_, overflow_check(false)), "[]") << where;
    EXPECT_EQ(run_js(main_, kLayoutCheck), "[]") << where;
    EXPECT_EQ(run_js(main_, kUndefinedClasses), "[]") << where;
    if (shots != nullptr) {
      // The page from its top, then one window further down, for a look by eye.
      const std::string stem = std::string(shots) + "/" + std::to_string(width) + "x" +
                               std::to_string(height) + "-" + (i < 10 ? "0" : "") + std::to_string(i);
      EXPECT_TRUE(snapshot(main_, stem + "-top.png"));
      run_js(main_,
             "const m = document.querySelector('main'); m.scrollTop = m.clientHeight - 40; return true");
      run_js(main_,
             "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return 1");
      EXPECT_TRUE(snapshot(main_, stem + "-down.png"));
      run_js(main_, "const m = document.querySelector('main'); m.scrollTop = m.scrollHeight; return true");
      run_js(main_,
             "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return 1");
      EXPECT_TRUE(snapshot(main_, stem + "-end.png"));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, WebUiPages, ::testing::Values(WindowSize{1000, 720}, WindowSize{720, 480}));

// The desktop's "no animations" setting reaches the pages as prefers-reduced-motion: a page change, a
// button's hover and the sidebar's glide then take no time, with the same probe seeing them move before.
TEST_F(WebUi, NoMotionRunsWhenTheDesktopTurnsAnimationsOff) {
  GtkSettings* gtk = gtk_settings_get_default();
  struct Restore {
    GtkSettings* gtk;
    ~Restore() { g_object_set(gtk, "gtk-enable-animations", TRUE, nullptr); }
  } restore{gtk};
  g_object_set(gtk, "gtk-enable-animations", TRUE, nullptr);
  show_main(1000, 720);
  // The longest motion that starts when a page is chosen, and the longest transition the page declares.
  const auto longest_motion = [&](const std::string& label) {
    return json::parse(run_js(main_, R"js(
      const item = [...document.querySelectorAll('.mlo-sidebar-item')].find((b) => b.textContent.startsWith()js" +
                                         json(label).dump() + R"js());
      item.click();
      await new Promise((r) => requestAnimationFrame(r));
      const reduced = (a) => a.animationName === 'mlo2-signal-reduced';
      const animation = Math.max(0, ...document.getAnimations().filter((a) => !reduced(a))
          .map((a) => a.effect.getComputedTiming().duration));
      const seconds = (t) => Math.max(...t.split(',').map((x) => parseFloat(x) * (x.trim().endsWith('ms') ? 0.001 : 1)));
      const transition = Math.max(0, ...[...document.querySelectorAll('body *')]
          .map((el) => seconds(getComputedStyle(el).transitionDuration)));
      return [animation, transition];
    )js"));
  };
  const auto reduced_motion = [&] {
    return run_js(main_, "return matchMedia('(prefers-reduced-motion: reduce)').matches");
  };
  ASSERT_EQ(reduced_motion(), "false");
  const json moving = longest_motion("Dictionary");
  ASSERT_TRUE(testing::wait_for_answers(main_));
  EXPECT_GE(moving[0].get<double>(), 100) << moving.dump();
  EXPECT_GE(moving[1].get<double>(), 0.1) << moving.dump();

  g_object_set(gtk, "gtk-enable-animations", FALSE, nullptr);
  ASSERT_TRUE(pump_until([&] { return reduced_motion() == "true"; }))
      << "the page never heard of the setting";
  // The user changed the setting elsewhere and comes back to the window.
  gtk_widget_hide(GTK_WIDGET(shell_->window("main")));
  ASSERT_TRUE(pump_until([&] { return run_js(main_, "return document.hidden") == "true"; }));
  show_main(1000, 720);
  ASSERT_TRUE(pump_until(
      [&] { return run_js(main_, "return document.documentElement.dataset.reducedMotion") == "\"true\""; }));
  const json still = longest_motion("Snippets");
  ASSERT_TRUE(testing::wait_for_answers(main_));
  EXPECT_LE(still[0].get<double>(), 1) << still.dump();
  EXPECT_LE(still[1].get<double>(), 0.001) << still.dump();

  // A page loaded with the setting off, as at the program's start.
  reload_main();
  const json from_start = longest_motion("Dictionary");
  ASSERT_TRUE(testing::wait_for_answers(main_));
  EXPECT_LE(from_start[0].get<double>(), 1) << from_start.dump();
  EXPECT_LE(from_start[1].get<double>(), 0.001) << from_start.dump();
}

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

// The Talk page names the mode a dictation into the focused program would use, on the cases the pipeline's
// choice is tested with: what it shows is the back end's pick, never a rule of its own that could drift.
TEST_F(WebUi, TalkPageNamesTheModeThePipelineWouldUse) {
  const json cases =
      json::parse(testing::read_file(fs::path(MURMELO_FIXTURES_DIR) / "per_app_modes" / "match.json"));
  ASSERT_FALSE(cases.empty());
  show_main(1000, 720);
  constexpr char kStrip[] =
      "const s = document.querySelector('[data-testid=focused-mode]'); return s ? s.textContent : null";
  for (const json& c : cases) {
    const std::string why = c["why"].get<std::string>();
    std::vector<settings::PerAppMode> modes;
    for (const json& m : c["modes"]) {
      settings::PerAppMode mode;
      mode.name = m[0].get<std::string>();
      mode.app = {m[1].get<std::string>(), m[2].get<std::string>()};
      mode.enabled = m[3].get<bool>();
      modes.push_back(std::move(mode));
    }
    state_->update_settings([&](settings::AppSettings& s) { s.per_app_modes = modes; });
    const std::string exe = c["app"]["exe"].get<std::string>();
    focus_->set({c["app"]["class"].get<std::string>(), "a window", exe.empty() ? "" : "/opt/apps/" + exe, 7});
    reload_main();
    // The Talk page mounts anew and asks for the focused program once more, with its answer waited for.
    open_page("Try a phrase");
    open_page("Talk");
    if (c["chosen"].is_null()) {
      EXPECT_EQ(run_js(main_, kStrip), "null") << why;
    } else {
      const std::string shown = "Mode: " + c["chosen"].get<std::string>();
      EXPECT_TRUE(pump_until([&] {
        const json strip = json::parse(run_js(main_, kStrip));
        return strip.is_string() && strip.get<std::string>().ends_with(shown);
      })) << why
          << ": " << run_js(main_, kStrip);
    }
  }
}

// The shadow warnings are the back end's answer for the list it holds, and follow an edit once it is saved.
TEST_F(WebUi, PerAppModeWarningsFollowTheSavedList) {
  state_->update_settings([](settings::AppSettings& s) {
    settings::PerAppMode anything;
    anything.name = "Anything";
    anything.enabled = true;
    s.per_app_modes.insert(s.per_app_modes.begin(), anything);
  });
  show_main(1000, 720);
  reload_main();
  open_page("Per-app modes");
  const auto warnings = [&] {
    return run_js(main_,
                  "return [...document.querySelectorAll('[data-testid=shadow-warning]')]"
                  ".map((w) => w.textContent)");
  };
  ASSERT_TRUE(pump_until([&] { return warnings().find("Anything is above it") != std::string::npos; }))
      << warnings();
  ASSERT_EQ(run_js(main_, "document.querySelector('[aria-label=\"Enable Anything\"]').click(); return true"),
            "true");
  EXPECT_TRUE(pump_until([&] { return warnings() == "[]"; })) << warnings();
  EXPECT_FALSE(state_->settings().per_app_modes.front().enabled);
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

// The main window stays hidden all day while dictations land in the history: its page asks for no list
// until it is shown (each reload drawn for nobody left memory behind in the web process), and then shows
// what changed meanwhile.
TEST_F(WebUi, AHiddenMainWindowReadsTheHistoryOnceItShows) {
  ASSERT_EQ(run_js(main_, R"js(
    window.__lists = 0;
    window.__changes = 0;
    const face = window.murmelo;
    window.murmelo = Object.freeze({...face, invoke: (cmd, args) => {
      if (cmd === 'list_history') window.__lists++;
      return face.invoke(cmd, args);
    }});
    face.listen('history://changed', () => window.__changes++);
    return document.hidden;
  )js"),
            "true");
  constexpr int kDictations = 5;
  for (int i = 1; i <= kDictations; ++i) {
    const std::string text = "take " + std::to_string(i);
    ASSERT_TRUE(
        history::insert(*state_->history(), {text, text, std::nullopt, std::nullopt, std::nullopt, false}));
    ASSERT_TRUE(shell_->event_sink()->emit("pipeline://result", {{"text", text}}));
    ASSERT_TRUE(shell_->event_sink()->emit("history://changed", json::object()));
  }
  ASSERT_TRUE(
      pump_until([&] { return run_js(main_, "return window.__changes") == std::to_string(kDictations); }));
  // The Talk page reloads its newest rows 250 ms after a result: a timer of the page set later and due
  // later runs after those.
  ASSERT_EQ(run_js(main_, "await new Promise((r) => setTimeout(r, 600)); return window.__lists"), "0");

  show_main(1000, 720);
  EXPECT_TRUE(pump_until([&] {
    return run_js(main_,
                  "return document.querySelector('[data-testid=badge-history]')?.textContent ?? null") ==
           "\"5\"";
  }));
  EXPECT_TRUE(text_shown(main_, "take 5"));
}

TEST_F(WebUi, HistoryPlaysARecordingThroughTheAssetScheme) {
  write_tone_wav(recordings() / "take.wav", 0.6);
  ASSERT_TRUE(history::insert(*state_->history(), {"hello there", "Hello there.", recordings() / "take.wav",
                                                   std::nullopt, 600, false}));
  show_main(1000, 720);
  open_page("Everything you've said");
  ASSERT_TRUE(text_shown(main_, "Hello there."));
  ASSERT_TRUE(pump_until([&] { return has_button("Play"); }));
  // The recording plays for 0.6 s, which on a busy machine can pass between two looks: the page notes what
  // the player and its button showed as they change.
  ASSERT_EQ(run_js(main_, R"js(
    window.__played = {duration: 0, hide: false};
    const look = () => {
      const p = document.querySelector('[data-testid=player]');
      if (p) window.__played.duration = Math.max(window.__played.duration, Number(p.dataset.duration) || 0);
      if ([...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Hide'))
        window.__played.hide = true;
    };
    new MutationObserver(look).observe(document.body,
        {subtree: true, childList: true, characterData: true, attributes: true});
    return true;
  )js"),
            "true");
  ASSERT_EQ(click_button("Play"), "\"clicked\"");
  // The player gets the recording and reads its length; the page's sound output then plays it to its end.
  constexpr char kPlayer[] = "const p = document.querySelector('[data-testid=player]');";
  ASSERT_TRUE(pump_until([&] { return run_js(main_, "return window.__played.duration > 0.5") == "true"; }))
      << run_js(main_, std::string(kPlayer) + "return p && p.outerHTML");
  EXPECT_TRUE(pump_until([&] { return run_js(main_, "return window.__played.hide") == "true"; }))
      << "the Play button still says it is loading once the sound has started";
  EXPECT_TRUE(pump_until([&] { return run_js(main_, std::string(kPlayer) + "return p === null") == "true"; }))
      << "the player never reached its end: "
      << run_js(main_, std::string(kPlayer) + "return p && p.outerHTML");
}

// Every running download (speech model, voice, brain) has a Cancel. Through the real back end: the download
// reaches the network (here a proxy that lets the connection through and then sends nothing, as a host too
// slow to answer), the page's Cancel stops it, the page says it was cancelled, and it can be started again.
TEST_F(WebUi, ARunningDownloadIsCancelledFromItsPageAndCanStartAgain) {
  testing::FakeHttpServer proxy([](const testing::HttpRequest& r, testing::HttpConnection& c) {
    if (r.method == "CONNECT") c.send("HTTP/1.1 200 Connection established\r\n\r\n");
    c.stall();
  });
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  testing::ScopedEnv https{"https_proxy", proxy_url};
  testing::ScopedEnv https_upper{"HTTPS_PROXY", proxy_url};
  testing::ScopedEnv http{"http_proxy", proxy_url};
  testing::ScopedEnv no{"no_proxy", std::nullopt};
  testing::ScopedEnv no_upper{"NO_PROXY", std::nullopt};

  struct Download {
    const char* what;
    const char* page;
    const char* scope;   // the element holding its buttons
    const char* report;  // the element that says how it ended
    const char* start;   // its start button's text begins so
    const char* again;
  };
  const Download downloads[] = {
      {"speech model", "Speech & AI",
       "[...document.querySelectorAll('.mlo-card')].find((c) => "
       "c.querySelector('[data-testid=model-status]'))",
       nullptr, "Get it", "Get it"},
      {"brain", "Speech & AI", "document.querySelector('[data-testid=brain-panel]')", nullptr,
       "Install the brain", "Start again"},
      {"voice", "Read aloud",
       "[...document.querySelectorAll('.mlo-card')].find((c) => c.textContent.includes('Get my voice "
       "files'))",
       "document.querySelector('main')", "Install voice", "Install voice"},
  };
  const std::string cancelled = "The download was cancelled. Start it again whenever you like.";
  show_main(1000, 720);
  for (const Download& d : downloads) {
    SCOPED_TRACE(d.what);
    const auto click = [&](const std::string& text) {
      return run_js(main_, std::string("const scope = ") + d.scope +
                               "; const b = scope && [...scope.querySelectorAll('button')].find((b) => "
                               "b.textContent.trim().startsWith(" +
                               json(text).dump() +
                               ")); if (!b) return 'missing'; b.click(); return 'clicked'");
    };
    const auto says = [&](const std::string& text) {
      return run_js(main_, std::string("const scope = ") + (d.report != nullptr ? d.report : d.scope) +
                               "; return !!scope && scope.textContent.includes(" + json(text).dump() + ")") ==
             "true";
    };
    const auto shown = [&] {
      return run_js(main_, std::string("const scope = ") + (d.report != nullptr ? d.report : d.scope) +
                               "; return scope && scope.textContent");
    };
    open_page(d.page);
    for (int round = 0; round < 2; ++round) {
      const size_t asked = proxy.requests().size();
      ASSERT_TRUE(pump_until([&] { return click(round == 0 ? d.start : d.again) == "\"clicked\""; }));
      // Running: it has reached the network and offers its Cancel.
      ASSERT_TRUE(pump_until([&] { return proxy.requests().size() > asked; })) << "round " << round;
      ASSERT_TRUE(pump_until([&] { return click("Cancel") == "\"clicked\""; }))
          << "round " << round << ": " << shown();
      EXPECT_TRUE(pump_until([&] { return says(cancelled); })) << "round " << round << ": " << shown();
      EXPECT_TRUE(pump_until([&] {
        return run_js(main_, std::string("const scope = ") + d.scope +
                                 "; return !!scope && [...scope.querySelectorAll('button')].some((b) => "
                                 "b.textContent.trim().startsWith(" +
                                 json(d.again).dump() + ") && !b.disabled)") == "true";
      })) << "round "
          << round << ": no way to start it again";
    }
  }
}

TEST_F(WebUi, DeletingAnEntryUpdatesTheSidebarCount) {
  for (const char* text : {"first", "second"}) {
    ASSERT_TRUE(
        history::insert(*state_->history(), {text, text, std::nullopt, std::nullopt, std::nullopt, false}));
  }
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

// A model whose load (the warm-up) lasts until the test ends it.
class SlowLoadingEngine final : public asr::AsrBackend {
 public:
  asr::AsrFuture<core::Result<std::string>> transcribe(asr::TranscribeRequest) override {
    if (open_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) decoded_while_loading = true;
    return asr::AsrFuture<core::Result<std::string>>::ready(std::string("fresh words from the recording"));
  }
  bool is_ready() override { return true; }
  std::string_view name() const override { return "parakeet-tdt"; }
  asr::AsrFuture<core::Status> warm_up() override {
    open_.wait();
    return asr::AsrFuture<core::Status>::ready(core::Status());
  }
  void end_load() { gate_.set_value(); }
  // A real engine's decode would have waited for the load; a caller that does not wait shows here.
  std::atomic<bool> decoded_while_loading{false};

 private:
  std::promise<void> gate_;
  std::shared_future<void> open_ = gate_.get_future().share();
};

// The app's pipeline on a slow-loading engine whose start-up warm-up runs until `end()` (or the test's end).
struct LoadingModel {
  LoadingModel(const std::shared_ptr<commands::AppState>& state,
               std::shared_ptr<audio::AudioRecorder> recorder, std::shared_ptr<core::EventSink> events) {
    pipeline::PipelineServices services;
    services.settings = [state] { return state->settings(); };
    services.events = std::move(events);
    pipeline =
        std::make_shared<pipeline::Pipeline>(std::move(recorder), engine, nullptr, std::move(services));
    state->set_pipeline(pipeline);
    warming = std::thread([p = pipeline] { p->asr().warm_asr(); });
  }
  ~LoadingModel() { end(); }
  LoadingModel(const LoadingModel&) = delete;
  LoadingModel& operator=(const LoadingModel&) = delete;
  void end() {
    if (!warming.joinable()) return;
    engine->end_load();
    warming.join();
  }

  std::shared_ptr<SlowLoadingEngine> engine = std::make_shared<SlowLoadingEngine>();
  std::shared_ptr<pipeline::Pipeline> pipeline;
  std::thread warming;
};

// While the real warm-up loads the model, the pill at rest and the main window's listening state say so,
// whether the page heard the start of the load or asked after it (a page loaded meanwhile); both go back
// once it has loaded.
TEST_F(WebUi, PillAndMainWindowSayWhileTheSpeechModelLoads) {
  WebKitWebView* overlay = shell_->web_view("overlay");
  ASSERT_TRUE(
      pump_until([&] { return run_js(overlay, "return !!document.querySelector('.mlo-pill')") == "true"; }));
  LoadingModel model(state_, recorder_, shell_->event_sink());

  const auto listening_state = [&] {
    return run_js(main_, "return document.querySelector('[data-testid=listening-state]').textContent");
  };
  const auto pill_text = [&] {
    return run_js(overlay, "return document.querySelector('.mlo-pill').textContent");
  };
  EXPECT_TRUE(pump_until([&] { return listening_state() == json("Loading speech model…").dump(); }))
      << listening_state();
  EXPECT_TRUE(pump_until([&] { return pill_text() == json("Loading speech model…").dump(); })) << pill_text();
  reload_main();
  EXPECT_TRUE(pump_until([&] { return listening_state() == json("Loading speech model…").dump(); }))
      << listening_state();

  model.end();
  EXPECT_TRUE(pump_until([&] { return listening_state() == json("Ready").dump(); })) << listening_state();
  EXPECT_TRUE(pump_until([&] { return pill_text() == json("murmelo").dump(); })) << pill_text();
}

// A re-transcription asked for while the model loads says in its card that it waits, as a dictation does,
// and its words replace the entry's once the load has ended.
TEST_F(WebUi, ARetranscriptionDuringTheModelLoadSaysItWaits) {
  write_tone_wav(recordings() / "take.wav", 0.6);
  const core::Result<int64_t> id =
      history::insert(*state_->history(),
                      {"hello there", "Hello there.", recordings() / "take.wav", std::nullopt, 600, false});
  ASSERT_TRUE(id);
  const std::string card = "[data-testid=entry-" + std::to_string(*id) + "]";
  LoadingModel model(state_, recorder_, shell_->event_sink());
  ASSERT_TRUE(pump_until([&] { return model.pipeline->asr().model_loading(); }));

  show_main(1000, 720);
  open_page("Everything you've said");
  ASSERT_TRUE(text_shown(main_, "Hello there."));
  ASSERT_TRUE(pump_until([&] { return has_button("Transcribe"); }));
  ASSERT_EQ(click_button("Transcribe"), "\"clicked\"");
  const auto status_note = [&] {
    return run_js(
        main_, "const n = document.querySelector('" + card + " [role=status]'); return n && n.textContent");
  };
  EXPECT_TRUE(pump_until([&] {
    return status_note() == json("Loading the speech model — your words will follow once it's ready.").dump();
  })) << status_note();
  EXPECT_TRUE(has_button("Transcribing…"));
  EXPECT_EQ(history::get(*state_->history(), *id).value()->cleaned_text, "Hello there.");

  model.end();
  EXPECT_TRUE(text_shown(main_, "fresh words from the recording"));
  EXPECT_FALSE(model.engine->decoded_while_loading);
  EXPECT_TRUE(pump_until([&] { return has_button("Transcribe"); }));
  EXPECT_TRUE(pump_until([&] {
    return run_js(main_, "return !document.querySelector('" + card + " .mlo-note')") == "true";
  })) << status_note();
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

TEST_F(WebUi, MainWindowHasThePageGroundAroundTheView) {
  GtkStyleContext* style = gtk_widget_get_style_context(GTK_WIDGET(shell_->window("main")));
  GdkRGBA* ground = nullptr;
  gtk_style_context_get(style, GTK_STATE_FLAG_NORMAL, "background-color", &ground, nullptr);
  ASSERT_NE(ground, nullptr);
  EXPECT_EQ(std::lround(ground->red * 255), 0x0c);
  EXPECT_EQ(std::lround(ground->green * 255), 0x0c);
  EXPECT_EQ(std::lround(ground->blue * 255), 0x10);
  EXPECT_EQ(ground->alpha, 1.0);
  gdk_rgba_free(ground);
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

// The overlay's pill, told that a recording listens, once its level meter shows.
bool listening_pill_shows(WebKitWebView* overlay, core::EventSink& events) {
  return pump_until(
             [&] { return run_js(overlay, "return !!document.querySelector('.mlo-pill')") == "true"; }) &&
         events.emit("pipeline://status", {{"status", "listening"}, {"message", nullptr}}) && pump_until([&] {
           return run_js(overlay, "return !!document.querySelector('[data-testid=level-meter]')") == "true";
         });
}

// The meter takes thirty levels a second for as long as a recording lasts. Each one, delivered by the shell
// to the real page, redraws the bars without starting a CSS transition: the web process keeps every
// transition started long after it ended, and a long recording grew it by tens of megabytes.
TEST_F(WebUi, LevelEventsMoveTheMeterWithoutStartingTransitions) {
  WebKitWebView* overlay = shell_->web_view("overlay");
  ASSERT_TRUE(listening_pill_shows(overlay, *shell_->event_sink()));
  ASSERT_EQ(run_js(overlay, R"js(
    window.__meterTransitions = 0;
    window.__levels = 0;
    document.querySelector('[data-testid=level-meter]')
        .addEventListener('transitionrun', () => window.__meterTransitions++);
    window.murmelo.listen('pipeline://audio-level', () => window.__levels++);
    return true;
  )js"),
            "true");
  constexpr int kLevels = 40;
  for (int i = 1; i <= kLevels; ++i) {
    const double level = (i % 2 == 0) ? 0.9 : 0.1;
    ASSERT_TRUE(shell_->event_sink()->emit("pipeline://audio-level", {{"level", level}, {"peak", level}}));
  }
  ASSERT_TRUE(pump_until([&] {
    return run_js(overlay, "return window.__levels") == std::to_string(kLevels);
  })) << run_js(overlay, "return window.__levels");
  // The newest bar, on the right, stands well above the resting height of a bar once the meter has drawn
  // a loud level. The meter listens from an effect that runs after the paint that first showed it: on a
  // busy machine the levels above can all come before that, heard by the test's own listener alone, so
  // loud levels go on until the meter has drawn one.
  EXPECT_TRUE(pump_until([&] {
    if (!shell_->event_sink()->emit("pipeline://audio-level", {{"level", 0.9}, {"peak", 0.9}})) return false;
    return run_js(overlay, R"js(
      const meter = document.querySelector('[data-testid=level-meter]');
      const column = meter.getContext('2d').getImageData(meter.width - 1, 0, 1, meter.height).data;
      let painted = 0;
      for (let i = 3; i < column.length; i += 4) if (column[i] > 0) painted++;
      return painted > meter.height * 0.3;
    )js") == "true";
  })) << run_js(overlay, R"js(
    const meter = document.querySelector('[data-testid=level-meter]');
    const pill = document.querySelector('.mlo-pill');
    if (!meter) return {state: pill && pill.dataset.state, meter: null};
    const column = meter.getContext('2d').getImageData(meter.width - 1, 0, 1, meter.height).data;
    const alpha = [];
    for (let i = 3; i < column.length; i += 4) alpha.push(column[i]);
    return {state: pill.dataset.state, width: meter.width, height: meter.height, alpha};
  )js");
  // Two frames after the last level every transition its style change started has said so.
  EXPECT_EQ(run_js(overlay, R"js(
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    return window.__meterTransitions;
  )js"),
            "0");
}

// A recording may last minutes. The listening pill runs no endless animation through it (in a view drawn in
// software each of its frames restyled and repainted the page, and the web process grew with the length of
// the recording); its dot pulses in the draws the level events cause.
TEST_F(WebUi, TheListeningPillRunsNoEndlessAnimation) {
  WebKitWebView* overlay = shell_->web_view("overlay");
  ASSERT_TRUE(listening_pill_shows(overlay, *shell_->event_sink()));
  EXPECT_EQ(run_js(overlay, R"js(
    return document.getAnimations()
        .filter((a) => a.effect && a.effect.getTiming().iterations === Infinity)
        .map((a) => a.animationName || 'unnamed');
  )js"),
            "[]");
  ASSERT_TRUE(shell_->event_sink()->emit("pipeline://audio-level", {{"level", 0.5}, {"peak", 0.5}}));
  EXPECT_TRUE(pump_until([&] {
    return run_js(overlay, R"js(
      const dot = document.querySelector('[data-testid=signal-dot]');
      if (!dot) return false;
      const centre = dot.getContext('2d').getImageData(dot.width / 2, dot.height / 2, 1, 1).data;
      return centre[3] > 0;
    )js") == "true";
  }));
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
