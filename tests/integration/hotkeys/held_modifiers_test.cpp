// The words arrive as spoken while the user still holds the chord's modifiers: the started program, a
// binding that has Shift, Alt, Ctrl or Win in it, those keys let go 0 to 600 ms after the chord's last
// event, and the text typed into an xterm or pasted into a GTK window. Each window must end with exactly
// the spoken words, once per dictation, and nothing else.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <set>

#include "integration/app_process.h"
#include "integration/hotkeys/child.h"
#include "integration/hotkeys/dictation_support.h"
#include "integration/hotkeys/x11_desktop.h"

namespace murmelo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kSpoken = "hello bob";

struct Gesture {
  const char* name;
  settings::HotkeyConfig binding;
  std::vector<KeySym> chord;  // pressed in this order
  KeySym last;                // the chord's last event: let go of this key (push-to-talk) or tap it (toggle)
  std::vector<KeySym> lingering;  // still held after it, each let go `hold` later
};

using settings::kModAlt;
using settings::kModCtrl;
using settings::kModNoRepeat;
using settings::kModShift;
using settings::kModWin;
constexpr auto kToggle = settings::HotkeyMode::Toggle;
constexpr auto kPushToTalk = settings::HotkeyMode::PushToTalk;
constexpr auto kDictate = settings::HotkeyAction::Dictate;

const Gesture kGestures[] = {
    {"TapCtrlShiftSpace",
     {kModCtrl | kModShift | kModNoRepeat, 0x20, "Ctrl+Shift+Space", kToggle, kDictate},
     {XK_Control_L, XK_Shift_L},
     XK_space,
     {XK_Shift_L, XK_Control_L}},
    {"TapCtrlAltJ",
     {kModCtrl | kModAlt | kModNoRepeat, 0x4A, "Ctrl+Alt+J", kToggle, kDictate},
     {XK_Control_L, XK_Alt_L},
     XK_j,
     {XK_Alt_L, XK_Control_L}},
    {"HoldCtrlWin",
     {kModCtrl | kModWin | kModNoRepeat, 0, "Ctrl+Win", kPushToTalk, kDictate},
     {XK_Control_L, XK_Super_L},
     XK_Super_L,
     {XK_Control_L}},
    {"HoldCtrlShiftAltWin",
     {kModCtrl | kModShift | kModAlt | kModWin | kModNoRepeat, 0, "Ctrl+Shift+Alt+Win", kPushToTalk,
      kDictate},
     {XK_Shift_L, XK_Alt_L, XK_Super_L, XK_Control_L},
     XK_Control_L,
     {XK_Super_L, XK_Alt_L, XK_Shift_L}},
};

// The window the words go to: an xterm (typed) whose shell writes every byte it receives to a file, or a
// GTK text view (pasted).
class Target {
 public:
  virtual ~Target() = default;
  virtual std::string title() const = 0;
  // What the window holds now.
  virtual std::string text() = 0;
};

class XtermTarget final : public Target {
 public:
  explicit XtermTarget(const fs::path& out)
      : out_(out),
        xterm_({"xterm", "-u8", "-T", "murmelo-held-xterm", "-e", "sh", "-c",
                "stty raw -echo; exec cat > '" + out.string() + "'"}) {}
  std::string title() const override { return "murmelo-held-xterm"; }
  std::string text() override { return testing::read_file(out_); }

 private:
  fs::path out_;
  testing::Child xterm_;
};

class GtkTarget final : public Target {
 public:
  GtkTarget() : gtk_({std::string(MURMELO_BIN_DIR) + "/typing_target", "murmelo-held-gtk"}) {
    ready_ = gtk_.line() == "ready";
  }
  std::string title() const override { return "murmelo-held-gtk"; }
  std::string text() override {
    gtk_.send("text");
    return from_hex(gtk_.line());
  }
  bool ready() const { return ready_; }

 private:
  static std::string from_hex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
  }
  testing::Child gtk_;
  bool ready_ = false;
};

std::string printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

struct Case {
  Gesture gesture;
  bool xterm;
};

// GoogleTest finds the printer by this name.
void PrintTo(const Case& c, std::ostream* os) {  // NOLINT(readability-identifier-naming)
  *os << c.gesture.name << (c.xterm ? " into an xterm" : " into GTK");
}

// Presses keys on the Xvfb keyboard and lets go of whatever is still down when it goes, so a failed round
// leaves no key held for the next test.
class Keys {
 public:
  explicit Keys(testing::Desktop& desktop) : desktop_(desktop) {}
  ~Keys() {
    for (KeySym k : down_) desktop_.physical(k, false);
  }
  void press(KeySym k) {
    desktop_.physical(k, true);
    down_.insert(k);
  }
  void release(KeySym k) {
    desktop_.physical(k, false);
    down_.erase(k);
  }

 private:
  testing::Desktop& desktop_;
  std::set<KeySym> down_;
};

// Waits until the program's output holds `text` `n` times.
bool wait_count(testing::AppProcess& app, const std::string& text, size_t n) {
  const auto deadline = core::Clock::real().now() + 30s;
  while (app.count(text) < n && core::Clock::real().now() < deadline) core::Clock::real().sleep_for(50ms);
  return app.count(text) == n;
}

class HeldModifiers : public ::testing::TestWithParam<Case> {};

TEST_P(HeldModifiers, TheWindowGetsExactlyTheSpokenWords) {
  if (!testing::have_display()) GTEST_SKIP() << "no X display";
  if (std::getenv("WITH_WM") && std::string(std::getenv("WITH_WM")) == "0") {
    GTEST_SKIP() << "the whole program runs once, with the window manager";
  }
  const Gesture& g = GetParam().gesture;
  testing::AppHome home;
  settings::AppSettings settings = settings::AppSettings::defaults();
  settings.bindings = {g.binding};
  settings.is_push_to_talk_mode = g.binding.mode == kPushToTalk;
  testing::install_transducer(home, settings);
  testing::write_settings(home, settings);
  const fs::path wav = home.root() / "spoken.wav";
  testing::write_wav(wav, testing::transducer_pcm(kSpoken));

  std::unique_ptr<Target> target;
  if (GetParam().xterm) {
    target = std::make_unique<XtermTarget>(home.root() / "xterm.bytes");
  } else {
    auto gtk = std::make_unique<GtkTarget>();
    ASSERT_TRUE(gtk->ready());
    target = std::move(gtk);
  }
  testing::AppProcess app(home, "held");
  ASSERT_TRUE(app.wait_for_output("bootstrap complete — app ready")) << app.output();
  ASSERT_TRUE(app.wait_for_output(std::string("hotkey ") + g.binding.display_name + " armed"))
      << app.output();
  testing::Desktop desktop;
  ASSERT_TRUE(desktop.focus_window_named(target->title(), 30s));

  Keys keys(desktop);
  const std::string listening = "pipeline started — mode Dictation, listening";
  std::string expected;
  size_t round = 0;
  for (auto hold : {0ms, 50ms, 200ms, 600ms}) {
    ++round;
    SCOPED_TRACE(std::to_string(hold.count()) + " ms");
    // Start: the whole chord, then (a tap) everything let go at once.
    for (KeySym k : g.chord) keys.press(k);
    if (g.binding.mode == kToggle) {
      keys.press(g.last);
      keys.release(g.last);
      for (auto it = g.chord.rbegin(); it != g.chord.rend(); ++it) keys.release(*it);
    }
    ASSERT_TRUE(wait_count(app, listening, round)) << app.output();
    ASSERT_EQ(std::system(("paplay --device=micsink " + wav.string()).c_str()), 0);
    // Stop: the chord's last event, with the other keys still down for a while, as a person lets go.
    if (g.binding.mode == kToggle) {
      for (KeySym k : g.chord) keys.press(k);
      keys.press(g.last);
    }
    keys.release(g.last);
    if (hold.count() > 0) core::Clock::real().sleep_for(hold);
    for (KeySym k : g.lingering) keys.release(k);

    // The job's last line is written once the text has been handed to the window.
    ASSERT_TRUE(wait_count(app, "mlo-timing", round)) << app.output();
    expected += kSpoken;
    std::string got;
    for (int i = 0; i < 600 && (got = target->text()).size() < expected.size(); ++i) {
      core::Clock::real().sleep_for(50ms);
    }
    // A full stop typed afterwards, as the user's next key would be: once it is there, everything the
    // program sent before it is too, and it arrives as itself only when no modifier was left down.
    desktop.injected(XK_period, true);
    desktop.injected(XK_period, false);
    expected += ".";
    for (int i = 0; i < 600 && (got = target->text()).size() < expected.size(); ++i) {
      core::Clock::real().sleep_for(50ms);
    }
    ASSERT_EQ(printable(got), printable(expected)) << app.output();
  }
}

std::vector<Case> cases() {
  std::vector<Case> out;
  for (const auto& g : kGestures) {
    out.push_back({g, true});
    out.push_back({g, false});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Matrix, HeldModifiers, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.gesture.name) +
                                  (info.param.xterm ? "IntoXterm" : "IntoGtk");
                         });

}  // namespace
}  // namespace murmelo
