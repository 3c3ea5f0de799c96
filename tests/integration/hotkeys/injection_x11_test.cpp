// Typing, pasting, selection capture and the focused application on the test display, into a GTK text
// view and an xterm.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "hotkeys/chords.h"
#include "hotkeys/injection.h"
#include "hotkeys/selection.h"
#include "integration/hotkeys/child.h"
#include "integration/hotkeys/x11_desktop.h"
#include "platform/clipboard_x11.h"
#include "platform/focused_window_x11.h"
#include "platform/input_synth_x11.h"
#include "platform/keys.h"
#include "test_support.h"

namespace murmelo {
namespace {

using namespace std::chrono_literals;

const std::string kText = "héllo\tworld\nnaïve café — 日本語のテキスト 🎉🚀 ünïcödé\nlast line";

struct X11Desk {
  X11Desk() {
    auto c = platform::make_x11_clipboard();
    if (c) clipboard = std::move(c).value();
  }
  std::unique_ptr<platform::Clipboard> clipboard;
  std::unique_ptr<platform::FocusedWindowSource> focus = platform::make_x11_focused_window();
  hotkeys::Synthesisers synths{[] { return platform::make_x11_input_synth(); }};
  hotkeys::InjectionDesk desk() { return {*clipboard, synths, *focus, core::Clock::real()}; }
};

// Asks the GTK window for its text until it equals `expected` (or 30 s pass).
std::string gtk_text_when(testing::Child& gtk, const std::string& expected) {
  std::string got;
  for (int i = 0; i < 600; ++i) {
    gtk.send("text");
    got = gtk.line();
    if (got == testing::to_hex(expected)) break;
    core::Clock::real().sleep_for(50ms);
  }
  return got;
}

// What the shell in an xterm wrote to `out`, once it holds at least `size` bytes (or after 30 s).
std::string file_when(const std::filesystem::path& out, size_t size) {
  std::string got;
  for (int i = 0; i < 600 && (got = testing::read_file(out)).size() < size; ++i) {
    core::Clock::real().sleep_for(50ms);
  }
  return got;
}

// The focused application once it is the window titled `title` (or whatever it is after 30 s). A window
// has the keyboard before the window manager names it the active one, and on a desktop an earlier test
// used, the window manager can take a while.
hotkeys::FocusedApp focused_app_when(platform::FocusedWindowSource& focus, const std::string& title) {
  hotkeys::FocusedApp app;
  for (int i = 0; i < 600; ++i) {
    app = hotkeys::read_focused_app(focus);
    if (app.title == title) break;
    core::Clock::real().sleep_for(50ms);
  }
  return app;
}

class X11Injection : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::have_display()) GTEST_SKIP() << "no X display";
  }
  testing::Child gtk_window(const std::string& title) {
    return testing::Child({std::string(MURMELO_BIN_DIR) + "/typing_target", title});
  }
};

TEST_F(X11Injection, TypedTextArrivesByteIdenticalInAGtkWindow) {
  auto gtk = gtk_window("murmelo-typing");
  ASSERT_EQ(gtk.line(), "ready");
  auto synth = platform::make_x11_input_synth();
  ASSERT_TRUE(synth.ok());
  ASSERT_TRUE((*synth)->type_text(kText).ok());
  EXPECT_EQ(gtk_text_when(gtk, kText), testing::to_hex(kText));
  EXPECT_EQ((*synth)->type_text(std::string("a\0b", 3)).error().to_string(),
            "you tried to simulate invalid input: (the text contained a null byte)");
}

TEST_F(X11Injection, TypedTextArrivesByteIdenticalInAnXterm) {
  const auto out =
      std::filesystem::temp_directory_path() / ("murmelo-xterm-" + std::to_string(getpid()) + ".txt");
  std::filesystem::remove(out);
  testing::Child xterm(
      {"xterm", "-u8", "-T", "murmelo-xterm", "-e", "sh", "-c", "stty -echo; cat > " + out.string()});
  testing::Desktop desktop;
  ASSERT_TRUE(desktop.focus_window_named("murmelo-xterm", 30s));
  X11Desk x;
  ASSERT_TRUE(x.clipboard);
  auto desk = x.desk();
  const hotkeys::FocusedApp target = hotkeys::read_focused_app(*x.focus);
  EXPECT_EQ(target.class_name, "XTerm");
  EXPECT_TRUE(hotkeys::is_paste_hostile(target));
  // Typed, not pasted: the clipboard is not touched.
  const auto before = x.clipboard->sequence();
  ASSERT_TRUE(inject_text(desk, kText + "\n", target).ok());
  EXPECT_EQ(x.clipboard->sequence(), before);
  EXPECT_EQ(testing::to_hex(file_when(out, (kText + "\n").size())), testing::to_hex(kText + "\n"));
  std::filesystem::remove(out);
}

// A window busy for a while reads the typed keys long after they were sent, against the keyboard mapping
// of that moment: the characters typed on spare keys must still be there then.
TEST_F(X11Injection, AWindowThatReadsItsKeysLateStillGetsEveryCharacter) {
  const auto out =
      std::filesystem::temp_directory_path() / ("murmelo-late-" + std::to_string(getpid()) + ".txt");
  std::filesystem::remove(out);
  testing::Child xterm(
      {"xterm", "-u8", "-T", "murmelo-late", "-e", "sh", "-c", "stty raw -echo; exec cat > " + out.string()});
  testing::Desktop desktop;
  ASSERT_TRUE(desktop.focus_window_named("murmelo-late", 30s));
  X11Desk x;
  ASSERT_TRUE(x.clipboard);
  auto desk = x.desk();
  const hotkeys::FocusedApp target = hotkeys::read_focused_app(*x.focus);
  ASSERT_TRUE(hotkeys::is_paste_hostile(target));
  const std::string text = "naïve café — 日本語 ünïcödé";
  // The window stops reading until the text has been handed over in full.
  ASSERT_EQ(::kill(xterm.pid(), SIGSTOP), 0);
  const core::Status typed = inject_text(desk, text, target);
  ASSERT_EQ(::kill(xterm.pid(), SIGCONT), 0);
  ASSERT_TRUE(typed.ok()) << typed.error().to_string();
  EXPECT_EQ(testing::to_hex(file_when(out, text.size())), testing::to_hex(text));
  std::filesystem::remove(out);
}

TEST_F(X11Injection, PasteRoundTripAndTheClipboardServesOthers) {
  auto gtk = gtk_window("murmelo-paste");
  ASSERT_EQ(gtk.line(), "ready");
  X11Desk x;
  ASSERT_TRUE(x.clipboard);
  auto desk = x.desk();
  const hotkeys::FocusedApp target = focused_app_when(*x.focus, "murmelo-paste");
  EXPECT_EQ(target.title, "murmelo-paste");
  EXPECT_FALSE(hotkeys::is_paste_hostile(target));
  ASSERT_TRUE(inject_text(desk, kText, target).ok());
  EXPECT_EQ(gtk_text_when(gtk, kText), testing::to_hex(kText));
  EXPECT_EQ(last_clipboard_write(desk), kText);

  // Another program reads what we put there.
  testing::Child xclip({"xclip", "-o", "-selection", "clipboard"});
  std::string first = xclip.line();
  EXPECT_EQ(first, "héllo\tworld");
}

TEST_F(X11Injection, SelectionCaptureReturnsTheSelectionAndRestoresTheClipboard) {
  auto gtk = gtk_window("murmelo-select");
  ASSERT_EQ(gtk.line(), "ready");
  gtk.send("set " + testing::to_hex("the selected words ✓"));
  ASSERT_EQ(gtk.line(), "ok");
  X11Desk x;
  ASSERT_TRUE(x.clipboard);
  auto desk = x.desk();
  ASSERT_TRUE(copy_to_clipboard(desk, "what the user had").ok());
  EXPECT_EQ(capture_selection(desk), "the selected words ✓");
  EXPECT_EQ(x.clipboard->read_text().value(), "what the user had");
  EXPECT_EQ(read_clipboard_text(desk), "what the user had");
}

bool window_manager_running(Display* d) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False), 0, 1, False,
                     XA_WINDOW, &type, &format, &items, &after, &data);
  if (data) XFree(data);
  return items == 1;
}

// Writes the window manager's active-window entry, as one that goes on naming a destroyed window does.
void name_active_window(Display* d, unsigned long window) {
  XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&window), 1);
  XSync(d, False);
}

// A window of another program that had the focus and is closed now: its handle.
std::uint64_t gone_window(platform::FocusedWindowSource& focus) {
  testing::Child gone({std::string(MURMELO_BIN_DIR) + "/typing_target", "murmelo-gone"});
  return gone.line() == "ready" ? focus.handle() : 0;
}

// A button of our own window was clicked: the focus goes back to the other program's window the user
// worked in, through the window manager; with that window gone there is nothing to go back to.
TEST_F(X11Injection, TheFocusGoesBackToTheLastWindowOfAnotherProgram) {
  std::optional<testing::Child> gtk;
  gtk.emplace(
      std::vector<std::string>{std::string(MURMELO_BIN_DIR) + "/typing_target", "murmelo-front «other»"});
  ASSERT_EQ(gtk->line(), "ready");
  testing::Desktop ours;
  ASSERT_TRUE(ours.open_window());
  const unsigned long pid = static_cast<unsigned long>(::getpid());
  XChangeProperty(ours.display(), ours.window(), XInternAtom(ours.display(), "_NET_WM_PID", False),
                  XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
  XClassHint hint{const_cast<char*>("murmelo"), const_cast<char*>("Murmelo")};
  XSetClassHint(ours.display(), ours.window(), &hint);
  XSync(ours.display(), False);

  auto focus = platform::make_x11_focused_window();
  ASSERT_EQ(hotkeys::read_focused_app(*focus).title, "murmelo-keys");
  auto front = platform::make_x11_foreign_window_focus(core::Clock::real());
  if (!window_manager_running(ours.display())) {
    // Nobody keeps a list of the windows: there is nothing to go back to.
    const core::Status refused = front->refocus();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().to_string(), "no window of another program is open");
    return;
  }
  ASSERT_TRUE(front->refocus().ok());
  EXPECT_EQ(hotkeys::read_focused_app(*focus).title, "murmelo-front «other»");
  // With the other program's window in front already, nothing changes.
  ASSERT_TRUE(front->refocus().ok());
  EXPECT_EQ(hotkeys::read_focused_app(*focus).title, "murmelo-front «other»");

  gtk.reset();
  ASSERT_TRUE(ours.focus_window_named("murmelo-keys", 30s));
  core::Status none;
  for (int i = 0; i < 100 && (none = front->refocus()).ok(); ++i) core::Clock::real().sleep_for(50ms);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().to_string(), "no window of another program is open");
  EXPECT_EQ(hotkeys::read_focused_app(*focus).title, "murmelo-keys");
}

// An active-window entry that names a closed window is no window of the user's in front: the focus still
// goes back to the other program's window.
TEST_F(X11Injection, TheFocusGoesBackWhileTheActiveWindowEntryNamesAGoneWindow) {
  auto focus = platform::make_x11_focused_window();
  const std::uint64_t stale = gone_window(*focus);
  ASSERT_NE(stale, 0u);
  // Connected first, this takes the closed program's place on the server, so that the other program's
  // windows do not get the closed window's number.
  testing::Desktop ours;
  auto other = gtk_window("murmelo-back");
  ASSERT_EQ(other.line(), "ready");
  ASSERT_TRUE(ours.open_window(true));
  ASSERT_TRUE(ours.focus_window_named("murmelo-keys", 30s));
  if (!window_manager_running(ours.display())) GTEST_SKIP() << "nobody to ask for the focus";
  name_active_window(ours.display(), stale);
  ASSERT_EQ(hotkeys::read_focused_app(*focus).title, "murmelo-keys");
  auto front = platform::make_x11_foreign_window_focus(core::Clock::real());
  ASSERT_TRUE(front->refocus().ok());
  EXPECT_EQ(hotkeys::read_focused_app(*focus).title, "murmelo-back");
}

TEST_F(X11Injection, FocusedApplicationFields) {
  auto gtk = gtk_window("murmelo-focus «1»");
  ASSERT_EQ(gtk.line(), "ready");
  auto focus = platform::make_x11_focused_window();
  const hotkeys::FocusedApp app = focused_app_when(*focus, "murmelo-focus «1»");
  EXPECT_EQ(app.title, "murmelo-focus «1»");
  EXPECT_EQ(app.class_name, "Typing_target");
  EXPECT_EQ(app.exe_name, "typing_target");
  EXPECT_NE(app.hwnd, 0u);
  // The focus check reads the handle alone; it is the one the whole description carries.
  EXPECT_EQ(focus->handle(), app.hwnd);
  auto other = gtk_window("murmelo-focus-2");
  ASSERT_EQ(other.line(), "ready");
  testing::Desktop desktop;
  ASSERT_TRUE(desktop.focus_window_named("murmelo-focus-2", 30s));
  const hotkeys::FocusedApp moved = hotkeys::read_focused_app(*focus);
  EXPECT_EQ(moved.title, "murmelo-focus-2");
  EXPECT_EQ(focus->handle(), moved.hwnd);
  EXPECT_NE(focus->handle(), app.hwnd);
}

// A window manager can go on naming a destroyed window as the active one, over windows mapped since (the
// entry is written here so that it does so on every desktop): the reader then goes by the input focus, as
// it does when there is no entry at all.
TEST_F(X11Injection, AnActiveWindowEntryNamingAGoneWindowFallsBackToTheInputFocus) {
  auto focus = platform::make_x11_focused_window();
  const std::uint64_t stale = gone_window(*focus);
  ASSERT_NE(stale, 0u);
  testing::Desktop desktop;  // takes the closed program's place, so the live window gets another number
  Display* d = desktop.display();
  name_active_window(d, stale);
  auto live = gtk_window("murmelo-live");
  ASSERT_EQ(live.line(), "ready");
  ASSERT_TRUE(desktop.focus_window_named("murmelo-live", 30s));
  name_active_window(d, stale);  // a window manager may have named the live window meanwhile

  const hotkeys::FocusedApp app = hotkeys::read_focused_app(*focus);
  EXPECT_EQ(app.title, "murmelo-live");
  EXPECT_NE(app.hwnd, stale);
  EXPECT_EQ(focus->handle(), app.hwnd);
  XDeleteProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False));
  XSync(d, False);
}

}  // namespace
}  // namespace murmelo

namespace murmelo {
namespace {

// The window sees exactly Ctrl+V while the user holds Alt and Win (a held Alt+Win hotkey); afterwards the
// keys still held are down again, and letting them go leaves nothing stuck.
TEST_F(X11Injection, ChordWhileTheUserHoldsModifiers) {
  testing::Desktop desktop;
  ASSERT_TRUE(desktop.open_window());
  (void)desktop.presses(std::chrono::milliseconds(100));
  desktop.physical(XK_Alt_L, true);
  desktop.physical(XK_Super_L, true);
  auto synth = platform::make_x11_input_synth();
  ASSERT_TRUE(synth.ok());
  ASSERT_TRUE(hotkeys::send_ctrl_chord(**synth, 'v').ok());
  const unsigned v = desktop.keycode(XK_v);
  const auto states = desktop.press_states(5s, v);
  ASSERT_TRUE(states.count(v));
  EXPECT_EQ(states.at(v) & (ControlMask | Mod1Mask | Mod4Mask | ShiftMask),
            static_cast<unsigned>(ControlMask));
  EXPECT_TRUE(desktop.core_down(XK_Alt_L));
  EXPECT_TRUE(desktop.core_down(XK_Super_L));
  EXPECT_FALSE(desktop.core_down(XK_Control_L));
  desktop.physical(XK_Super_L, false);
  desktop.physical(XK_Alt_L, false);
  EXPECT_FALSE(desktop.core_down(XK_Alt_L));
  EXPECT_FALSE(desktop.core_down(XK_Super_L));
}

}  // namespace
}  // namespace murmelo

namespace murmelo {
namespace {

// The keys a chord presses again are the user's: when the thread that sent the chord ends and its
// synthesiser goes, a key the user still holds stays down.
TEST_F(X11Injection, AChordNeverLetsGoOfAKeyTheUserHolds) {
  testing::Desktop desktop;
  ASSERT_TRUE(desktop.open_window());
  desktop.physical(XK_Alt_L, true);
  desktop.physical(XK_Shift_R, true);
  hotkeys::Synthesisers synths{[] { return platform::make_x11_input_synth(); }};
  std::thread pool_thread([&] {
    EXPECT_TRUE(
        synths.with_synthesiser([](platform::InputSynth& s) { return hotkeys::send_ctrl_chord(s, 'v'); })
            .ok());
  });
  pool_thread.join();
  EXPECT_TRUE(desktop.core_down(XK_Alt_L));
  EXPECT_TRUE(desktop.core_down(XK_Shift_R));
  desktop.physical(XK_Shift_R, false);
  desktop.physical(XK_Alt_L, false);
  EXPECT_FALSE(desktop.core_down(XK_Alt_L));
  EXPECT_FALSE(desktop.core_down(XK_Shift_R));
}

}  // namespace
}  // namespace murmelo

namespace murmelo {
namespace {

// The window the user came from: the last window of another program that had the focus stays the answer
// while a window of ours has it, and once it is closed there is none.
TEST_F(X11Injection, TheUserWindowIsTheLastFocusedWindowOfAnotherProgram) {
  auto watcher = platform::make_x11_user_window_watcher();
  std::optional<testing::Child> gtk;
  gtk.emplace(std::vector<std::string>{std::string(MURMELO_BIN_DIR) + "/typing_target", "murmelo-elsewhere"});
  ASSERT_EQ(gtk->line(), "ready");
  platform::FocusedWindow seen;
  for (int i = 0; i < 200 && seen.title != "murmelo-elsewhere"; ++i) {
    core::Clock::real().sleep_for(50ms);
    seen = watcher->read();
  }
  EXPECT_EQ(seen.title, "murmelo-elsewhere");
  EXPECT_EQ(std::filesystem::path(seen.exe_path).filename(), "typing_target");

  testing::Desktop ours;
  ASSERT_TRUE(ours.open_window(true));
  auto focus = platform::make_x11_focused_window();
  ASSERT_EQ(hotkeys::read_focused_app(*focus).title, "murmelo-keys");
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(watcher->read().title, "murmelo-elsewhere");
    core::Clock::real().sleep_for(50ms);
  }

  gtk.reset();
  for (int i = 0; i < 200 && watcher->read().handle != 0; ++i) core::Clock::real().sleep_for(50ms);
  EXPECT_EQ(watcher->read().handle, 0u);
}

}  // namespace
}  // namespace murmelo

namespace murmelo {
namespace {

// A keyboard that stops driving the desktop between two chords (unplugged, here floated) is not asked
// about any more, at once: a key held on it is not the user's, so the chord does not press it again
// through the synthetic keyboard, where it would stay down. Attached again, it is asked again.
TEST_F(X11Injection, AChordAsksTheKeyboardsOfTheMoment) {
  testing::Desktop desktop;
  ASSERT_TRUE(desktop.open_window());
  auto synth = platform::make_x11_input_synth();
  ASSERT_TRUE(synth.ok());
  const unsigned v = desktop.keycode(XK_v);

  desktop.float_keyboard(true);
  desktop.physical(XK_Alt_L, true);
  EXPECT_FALSE(desktop.core_down(XK_Alt_L));
  EXPECT_TRUE(hotkeys::send_ctrl_chord(**synth, 'v').ok());
  auto states = desktop.press_states(5s, v);
  EXPECT_TRUE(states.count(v));
  EXPECT_EQ(states[v] & (ControlMask | Mod1Mask), static_cast<unsigned>(ControlMask));
  EXPECT_FALSE(desktop.core_down(XK_Alt_L));
  desktop.injected(XK_Alt_L, false);  // whatever the chord left, so the display is clean for what follows
  desktop.physical(XK_Alt_L, false);
  desktop.float_keyboard(false);

  desktop.physical(XK_Alt_L, true);
  EXPECT_TRUE(hotkeys::send_ctrl_chord(**synth, 'v').ok());
  states = desktop.press_states(5s, v);
  EXPECT_TRUE(states.count(v));
  EXPECT_EQ(states[v] & (ControlMask | Mod1Mask), static_cast<unsigned>(ControlMask));
  EXPECT_TRUE(desktop.core_down(XK_Alt_L));
  desktop.physical(XK_Alt_L, false);
  EXPECT_FALSE(desktop.core_down(XK_Alt_L));
}

}  // namespace
}  // namespace murmelo

namespace murmelo {
namespace {

// The keys of a batch leave without a round trip each: while another client holds the server, they are
// sent without waiting, and only the end of the batch waits, until the server has taken them, in order.
TEST_F(X11Injection, ABatchWaitsForTheServerOnceAtItsEnd) {
  testing::Desktop desktop;
  ASSERT_TRUE(desktop.open_window());
  (void)desktop.presses(std::chrono::milliseconds(100));
  auto made = platform::make_x11_input_synth();
  ASSERT_TRUE(made.ok());
  platform::InputSynth& synth = **made;
  std::future<core::Status> sent;
  std::future<core::Status> ended;
  // Declared after the futures, so a failed assertion lets the server go before they are waited for.
  struct ServerHold {
    Display* d = XOpenDisplay(nullptr);
    ~ServerHold() { release(); }
    void release() {
      if (!d) return;
      XUngrabServer(d);
      XCloseDisplay(d);
      d = nullptr;
    }
  } hold;
  ASSERT_NE(hold.d, nullptr);
  XGrabServer(hold.d);
  XSync(hold.d, False);

  synth.begin_batch();
  sent = std::async(std::launch::async, [&] {
    core::Status s = synth.press(platform::vk::kControl);
    if (s) s = synth.click_char('v');
    if (s) s = synth.release(platform::vk::kControl);
    return s;
  });
  ASSERT_EQ(sent.wait_for(10s), std::future_status::ready) << "a key of the batch waited for the server";
  EXPECT_TRUE(sent.get().ok());
  ended = std::async(std::launch::async, [&] { return synth.end_batch(); });
  EXPECT_EQ(ended.wait_for(200ms), std::future_status::timeout)
      << "the batch ended before the server took it";
  hold.release();
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(ended.get().ok());

  const unsigned v = desktop.keycode(XK_v);
  const auto states = desktop.press_states(5s, v);
  ASSERT_TRUE(states.count(v));
  EXPECT_EQ(states.at(v) & (ControlMask | ShiftMask | Mod1Mask), static_cast<unsigned>(ControlMask));
  EXPECT_FALSE(desktop.core_down(XK_Control_L));
}

}  // namespace
}  // namespace murmelo
