/*
 * Checks how text gets into the focused window, how a selection is fetched from it, and how a
 * hotkey is judged before it is bound. Desk joins a fake keyboard, clipboard, focused window and
 * clock; the code under test writes key events into the keyboard's journal, and the tests compare
 * that journal word for word. Waits run on the fake clock, so calls that sleep go through
 * driven(), which moves the time on from the test's thread. The last tests are plain tables for
 * window details and hotkey verdicts.
 */
#include "hotkeys/injection.h"

#include <atomic>
#include <set>

#include <gtest/gtest.h>

#include "core/thread.h"
#include "hotkeys/key_interop.h"
#include "hotkeys/selection.h"
#include "log_capture.h"
#include "platform/desktop_fake.h"
#include "platform/keys.h"

namespace murmelo::hotkeys {
namespace vk = platform::vk;
namespace {

using Journal = std::vector<std::string>;

// Members are initialised in the order declared: synths copies the keyboard pointer, and desk
// refers to the clipboard, synths, focus and clock, so these must stay above it.
struct Desk {
  Desk() {
    // Stands for a window that answers Ctrl+C. With no selection the click leaves the clipboard
    // alone, which is how a copy of nothing looks to the caller.
    keyboard->on_click = [this](char32_t ch) {
      if (ch == 'c' && selection) clipboard.set({selection, std::nullopt});
    };
  }
  std::shared_ptr<platform::FakeKeyboard> keyboard = std::make_shared<platform::FakeKeyboard>();
  platform::FakeClipboard clipboard;
  platform::FakeFocusedWindow focus;
  core::FakeClock clock;
  Synthesisers synths{[k = keyboard]() -> core::Result<std::unique_ptr<platform::InputSynth>> {
    return std::unique_ptr<platform::InputSynth>(std::make_unique<platform::FakeInputSynth>(k));
  }};
  InjectionDesk desk{clipboard, synths, focus, clock};
  std::optional<std::string> selection;  // what the window copies on Ctrl+C
};

// Runs `fn` on a thread of its own and moves the fake clock on while it sleeps.
template <class F>
auto driven(core::FakeClock& clock, F fn) {
  // The result is made before the thread runs, so fn must return a type that can be
  // default-constructed.
  decltype(fn()) result{};
  std::atomic<bool> done{false};
  core::NamedThread t = core::NamedThread::start("driven", [&] {
                          result = fn();
                          done = true;
                        }).value();
  // Each round waits up to 100 ms of real time for a sleeper and then moves the fake time by 5 ms,
  // so a sleep of 20 ms takes four rounds. The loop also ends when nobody sleeps for that long,
  // and the join then waits for fn to return.
  while (!done && clock.wait_for_sleepers(1, std::chrono::milliseconds(100))) {
    clock.advance(std::chrono::milliseconds(5));
  }
  t.join();
  return result;
}

// Only the class and the program name vary in these tests; title and the last number are fixed
// filler.
FocusedApp app(std::string cls, std::string exe) { return {std::move(cls), "title", std::move(exe), 7}; }

TEST(CtrlChord, SendsExactlyTheChordWhateverTheUserHolds) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> held;
    std::vector<std::uint32_t> let_go_during;  // physically released while the chord runs
    Journal events;
  };
  // Held modifiers are let go after the chord's ctrl is down and before the click, and pressed
  // again after ctrl is up. If any was pressed again, one more ctrl tap follows. On Windows a lone
  // press and release of Alt or Win opens a menu, and the ctrl events keep these from being alone.
  // With right shift held that gives: ctrl down, shift up, click, ctrl up, shift down, ctrl tap.
  const Case cases[] = {
      {"nothing held", {}, {}, {"down 0x11", "click v", "up 0x11"}},
      {"right shift held: that key is let go and pressed again",
       {vk::kRShift},
       {},
       {"down 0x11", "up 0xA1", "click v", "up 0x11", "down 0xA1", "down 0x11", "up 0x11"}},
      {"alt and win held, in the order shift, alt, win",
       {vk::kLWin, vk::kLMenu, vk::kLShift},
       {},
       {"down 0x11", "up 0xA0", "up 0xA4", "up 0x5B", "click v", "up 0x11", "down 0xA0", "down 0xA4",
        "down 0x5B", "down 0x11", "up 0x11"}},
      {"a modifier the user let go meanwhile is not pressed again",
       {vk::kLMenu, vk::kLWin},
       {vk::kLMenu, vk::kLWin},
       {"down 0x11", "up 0xA4", "up 0x5B", "click v", "up 0x11"}},
      {"a ctrl the user holds is left alone: the chord's own goes down and up beside it",
       {vk::kControl},
       {},
       {"down 0x11", "click v", "up 0x11"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desk d;
    // Set directly, without a journal entry, so the events compared below are only those the chord
    // itself sends.
    d.keyboard->physically_down.insert(c.held.begin(), c.held.end());
    platform::FakeInputSynth synth(d.keyboard);
    // The click comes after the keys were let go and before they would be pressed again, so a key
    // erased here must stay up afterwards.
    d.keyboard->on_click = [&](char32_t) {
      for (auto k : c.let_go_during) d.keyboard->physically_down.erase(k);
    };
    EXPECT_TRUE(send_ctrl_chord(synth, 'v').ok());
    EXPECT_EQ(d.keyboard->take(), c.events);
  }
}

TEST(CtrlChord, FailuresCarryTheirStep) {
  Desk d;
  platform::FakeInputSynth synth(d.keyboard);
  d.keyboard->physically_down = {vk::kLShift};
  // Ctrl goes down first, so its failure ends the chord while the held shift is still untouched.
  d.keyboard->failing = {"down 0x11"};
  auto down = send_ctrl_chord(synth, 'v');
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().to_string(), "ctrl down: simulating input failed: (the fake refused down 0x11)");
  EXPECT_TRUE(d.keyboard->take().empty());  // nothing let go

  // Two steps fail, and the error names the first of them: the click, not the ctrl release that is
  // still tried after it.
  d.keyboard->failing = {"click c", "up 0x11"};
  auto both = send_ctrl_chord(synth, 'c');
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.error().to_string(), "c click: simulating input failed: (the fake refused click c)");

  // The chord's events unconfirmed at its end: the last step that must arrive failed.
  struct Case {
    std::set<std::uint32_t> held;
    std::set<std::string> failing;
    const char* error;
  };
  // A batch lost at its end is reported as the ctrl release, the chord's last needed step. If that
  // release was itself refused, its own error is kept, as the third case shows.
  const Case unconfirmed[] = {
      {{}, {"end batch"}, "ctrl up: simulating input failed: (the fake lost the batch)"},
      {{vk::kControl}, {"end batch"}, "ctrl up: simulating input failed: (the fake lost the batch)"},
      {{}, {"end batch", "up 0x11"}, "ctrl up: simulating input failed: (the fake refused up 0x11)"},
  };
  for (const auto& c : unconfirmed) {
    d.keyboard->physically_down = c.held;
    d.keyboard->failing = c.failing;
    auto lost = send_ctrl_chord(synth, 'v');
    ASSERT_FALSE(lost.ok());
    EXPECT_EQ(lost.error().to_string(), c.error);
  }
}

TEST(CtrlChord, OneSynthesiserPerThread) {
  Desk d;
  // Three chords from one thread must share a synthesiser; making one per call would raise the
  // count to 3.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(
        d.synths.with_synthesiser([](platform::InputSynth& s) { return send_ctrl_chord(s, 'v'); }).ok());
  }
  EXPECT_EQ(d.keyboard->synths_made, 1);
}

TEST(Injection, PasteHostileTargets) {
  struct Case {
    const char* cls;
    const char* exe;
    bool hostile;
  };
  // Either the class or the program name is enough to mark a terminal. Names must match as a whole
  // program name: "myputty.exe" merely contains one and is not hostile. Empty names match nothing.
  const Case cases[] = {
      {"ConsoleWindowClass", "", true},
      {"PuTTYConfigBox", "", true},
      {"GVim", "", true},
      {"", "WindowsTerminal.exe", true},
      {"Chrome_WidgetWin_1", "myputty.exe", false},
      {"", "", false},
      {"XTerm", "xterm", true},
      {"Gnome-terminal", "gnome-terminal-server", true},
      {"URxvt", "urxvt", true},
      {"Alacritty", "alacritty", true},
      {"Navigator", "kitty", true},  // the exe table with ".exe" left off both sides
      {"Navigator", "firefox-esr", false},
      {"Gedit", "gedit", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_paste_hostile(app(c.cls, c.exe)), c.hostile) << c.cls << " / " << c.exe;
  }
}

TEST(Injection, PastesThroughTheClipboardOrTypesIntoTerminals) {
  testing::LogCapture logs;
  Desk d;
  // Filling the fake this way does not count as a write, so the counter shows only what the code
  // under test does.
  d.clipboard.set({"before", std::nullopt});
  ASSERT_TRUE(inject_text(d.desk, "", std::nullopt).ok());
  EXPECT_EQ(d.clipboard.writes, 0);
  EXPECT_TRUE(d.keyboard->take().empty());

  // Pasting sleeps on the fake clock, so it needs driven(). The earlier clipboard text is not put
  // back: "hello there" stays there after the paste.
  ASSERT_TRUE(driven(d.clock, [&] {
                return std::optional<core::Status>(inject_text(d.desk, "hello there", std::nullopt));
              })->ok());
  EXPECT_EQ(d.clipboard.contents().text, "hello there");
  EXPECT_EQ(last_clipboard_write(d.desk), "hello there");
  EXPECT_EQ(d.keyboard->take(), (Journal{"down 0x11", "click v", "up 0x11"}));

  // Called directly, because typing with no modifier held does not sleep; a sleep here would never
  // end, as nothing moves the clock.
  ASSERT_TRUE(inject_text(d.desk, "ls -la\n\tok", app("XTerm", "xterm")).ok());
  EXPECT_EQ(d.keyboard->take(), (Journal{"type ls -la\n\tok"}));
  EXPECT_EQ(d.clipboard.contents().text, "hello there");  // untouched
  EXPECT_TRUE(logs.contains(R"(paste-hostile target → direct typing class="XTerm")"));

  // A NUL is control input like any other: it goes, and the words around it arrive.
  ASSERT_TRUE(inject_text(d.desk, std::string("a\0b", 3), app("XTerm", "")).ok());
  EXPECT_EQ(d.keyboard->take(), (Journal{"type ab"}));
}

TEST(Injection, OnlyTextReachesTheWindow) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // Some literals are split in two because a hex escape swallows every hex digit after it: "\x03b"
  // would be one character, not ctrl-c and a b. Escape sequences go whole and the words around
  // them stay. A string command goes up to its BEL or ST, but without an end only its two opening
  // characters go, so the text behind it is not lost. C1 controls count in their UTF-8 form, while
  // a stray byte such as 0xFF passes.
  const Case cases[] = {
      {"words, tab, line feed and every script", "a\tb\nc é 日本 🎉", "a\tb\nc é 日本 🎉"},
      {"a carriage return alone is a line break", "run\rthis", "run\nthis"},
      {"a CR LF pair is one line break", "one\r\ntwo\r\n", "one\ntwo\n"},
      {"ctrl-c, ctrl-u, ctrl-d, backspace, bell",
       "a\x03"
       "b\x15"
       "c\x04"
       "d\x08"
       "e\x07",
       "abcde"},
      {"delete", "x\x7fy", "xy"},
      {"escape before a line break, and at the end", "a\x1b\nb\x1b", "a\nb"},
      {"a colour sequence goes whole",
       "\x1b[1;31m"
       "red\x1b[0m",
       "red"},
      {"a title command ended by BEL or ST", "\x1b]0;pwned\x07ok\x1b]2;t\x1b\\!", "ok!"},
      {"an unended string command leaves the words after it", "\x1b]0;title and more", "0;title and more"},
      {"two-character escapes",
       "\x1b"
       "cA\x1b(BB",
       "AB"},
      {"C1 controls, CSI among them", "a\u0085b\u009b2Jc\u0080", "abc"},
      {"a C1 string command", "\u009d0;x\u009cy", "y"},
      {"NUL", std::string("n\0ul", 4), "nul"},
      {"nothing but control input", "\x1b[2J\r", "\n"},
      {"bytes that are not UTF-8 pass as they are", "a\xff\x1b[Kb",
       "a\xff"
       "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(window_text(c.in), c.out) << c.name;

  // Every way to the window goes through it: typed, pasted and the plain clipboard write.
  Desk d;
  // The arrow sequence vanishes and the carriage return becomes a line feed, so "ls" and one line
  // break are typed.
  ASSERT_TRUE(inject_text(d.desk, "ls\x1b[A\r", app("XTerm", "xterm")).ok());
  EXPECT_EQ(d.keyboard->take(), (Journal{"type ls\n"}));
  ASSERT_TRUE(driven(d.clock, [&] {
                return std::optional<core::Status>(inject_text(d.desk, "rm\x15 -rf", std::nullopt));
              })->ok());
  EXPECT_EQ(d.clipboard.contents().text, "rm -rf");
  EXPECT_EQ(d.keyboard->take(), (Journal{"down 0x11", "click v", "up 0x11"}));
  // The whole string command up to BEL is dropped. The remembered last write is the cleaned text
  // too, so it equals what the clipboard really holds.
  auto copied = copy_to_clipboard(d.desk, "\x1b]52;c;AAAA\x07safe");
  ASSERT_TRUE(copied.ok()) << copied.error().to_string();
  EXPECT_EQ(d.clipboard.contents().text, "safe");
  EXPECT_EQ(last_clipboard_write(d.desk), "safe");
  // Control input and nothing else: nothing is sent.
  const int writes = d.clipboard.writes;
  // Cleaning leaves an empty text, which is handled like an empty request: success, no clipboard
  // write and no keys.
  ASSERT_TRUE(inject_text(d.desk, "\x03\x04", std::nullopt).ok());
  EXPECT_EQ(d.clipboard.writes, writes);
  EXPECT_TRUE(d.keyboard->take().empty());
}

// The user still holds modifiers of the chord that ended the capture: the text waits for them, and what is
// still down after the grace is let go for the synthesised keys and pressed again afterwards.
TEST(Injection, KeysTheUserHoldsNeverChangeTheText) {
  struct Case {
    const char* name;
    std::set<std::uint32_t> held;
    bool terminal;
    Journal events;
  };
  // Typing must happen with no modifier down, so the held ones are let go before it and pressed
  // again after it. With ctrl among them it goes last and covers the release of the others. With
  // alt alone, a ctrl is pressed for the release and let go before the text, then tapped once more
  // after alt is back. Pasting needs none of this, as the chord lifts the keys itself.
  const Case cases[] = {
      {"nothing held: typed at once", {}, true, {"type hi"}},
      {"ctrl and shift held: let go around the typing, ctrl last",
       {vk::kLControl, vk::kLShift},
       true,
       {"up 0xA0", "up 0xA2", "type hi", "down 0xA0", "down 0xA2"}},
      {"alt alone: a ctrl around its release and after it is pressed again",
       {vk::kLMenu},
       true,
       {"down 0x11", "up 0xA4", "up 0x11", "type hi", "down 0xA4", "down 0x11", "up 0x11"}},
      {"shift and win held while pasting: the chord lets them go",
       {vk::kRShift, vk::kRWin},
       false,
       {"down 0x11", "up 0xA1", "up 0x5C", "click v", "up 0x11", "down 0xA1", "down 0x5C", "down 0x11",
        "up 0x11"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desk d;
    d.keyboard->physically_down = c.held;
    // A named terminal leads to typing, and no target leads to pasting.
    const std::optional<FocusedApp> target =
        c.terminal ? std::optional<FocusedApp>(app("XTerm", "xterm")) : std::nullopt;
    const auto start = d.clock.now();
    ASSERT_TRUE(driven(d.clock, [&] {
                  return std::optional<core::Status>(inject_text(d.desk, "hi", target));
                })->ok());
    EXPECT_EQ(d.keyboard->take(), c.events);
    // These keys never come up, so the whole grace must pass before anything is sent.
    if (!c.held.empty()) {
      EXPECT_GE(d.clock.now() - start, kModifierGrace);
    }
  }

  // Let go during the grace: nothing is lifted, and the text goes as soon as the keys are up.
  Desk d;
  d.keyboard->physically_down = {vk::kLControl, vk::kLShift};
  std::optional<core::Status> typed;
  core::NamedThread t = core::NamedThread::start("inject", [&] {
                          typed = inject_text(d.desk, "hi", app("XTerm", "xterm"));
                        }).value();
  // A sleeper shows that the injection has seen the held keys and is waiting, so the clock may
  // move.
  ASSERT_TRUE(d.clock.wait_for_sleepers(1, std::chrono::seconds(10)));
  d.clock.advance(kModifierLook * 5);
  // Asleep again after five looks with the keys still down: the wait goes on, and nothing has been
  // typed yet.
  ASSERT_TRUE(d.clock.wait_for_sleepers(1, std::chrono::seconds(10)));
  {
    // The injecting thread reads the same set, so it is changed under the keyboard's mutex.
    std::lock_guard lock(d.keyboard->mutex);
    d.keyboard->physically_down.clear();
  }
  // The keys are up before the clock moves, so the very next look finds them gone and the typing
  // starts without the rest of the grace.
  d.clock.advance(kModifierLook);
  t.join();
  ASSERT_TRUE(typed && typed->ok());
  EXPECT_EQ(d.keyboard->take(), (Journal{"type hi"}));
}

TEST(Injection, AFailedClipboardWriteSendsNoKeys) {
  Desk d;
  // The clipboard is written before the chord. Were the chord sent after a failed write, the
  // window would paste whatever was there before.
  d.clipboard.write_failure = "no owner window";
  auto r = inject_text(d.desk, "text", std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "clipboard unavailable: no owner window");
  // Callers can tell this failure from others, such as a failed typing step, which the next check
  // rules out.
  EXPECT_TRUE(is_clipboard_write_failed(r.error()));
  EXPECT_FALSE(is_clipboard_write_failed(core::Error("type: x")));
  EXPECT_TRUE(d.keyboard->take().empty());
}

TEST(SelectionCapture, CopiesAndPutsTheClipboardBack) {
  struct Case {
    const char* name;
    platform::ClipboardContents before;
    std::optional<std::string> selected;
    std::optional<std::string> result;
    platform::ClipboardContents after;
  };
  // What was there before is put back, with text preferred when an image lies beside it. Nothing
  // before means nothing to put back, so the selection stays. An empty copy gives no result, yet
  // the old text still returns. In the "same" case the text is equal before and after, so
  // comparing texts is not enough to tell a copy from no copy.
  const Case cases[] = {
      {"text before", {"old", std::nullopt}, "picked", "picked", {"old", std::nullopt}},
      {"the same text as before", {"same", std::nullopt}, "same", "same", {"same", std::nullopt}},
      {"text and image before: the text comes back",
       {"old", "PNG"},
       "picked",
       "picked",
       {"old", std::nullopt}},
      {"only an image before", {std::nullopt, "PNG"}, "picked", "picked", {std::nullopt, "PNG"}},
      {"nothing before: the selection stays", {}, "picked", "picked", {"picked", std::nullopt}},
      {"an empty text copied", {"old", std::nullopt}, "", std::nullopt, {"old", std::nullopt}},
      {"nothing selected", {"old", std::nullopt}, std::nullopt, std::nullopt, {"old", std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desk d;
    d.clipboard.set(c.before);
    d.selection = c.selected;
    const auto writes = d.clipboard.writes;
    auto got = driven(d.clock, [&] { return capture_selection(d.desk); });
    EXPECT_EQ(got, c.result);
    EXPECT_EQ(d.clipboard.contents().text, c.after.text);
    EXPECT_EQ(d.clipboard.contents().png, c.after.png);
    // Without a copy the clipboard was never disturbed, so it must not be written again either.
    if (!c.selected) {
      EXPECT_EQ(d.clipboard.writes, writes);
    }
  }
}

TEST(SelectionCapture, TerminalsGiveThePrimarySelectionAndNeverSeeCtrlC) {
  Desk d;
  // The class marks a terminal, where Ctrl+C would interrupt the running program instead of
  // copying.
  d.focus.window = {"XTerm", "bash", "/usr/bin/xterm", 42};
  d.clipboard.primary = "highlighted";
  EXPECT_EQ(capture_selection(d.desk), "highlighted");
  // An empty primary selection means no result; there is no falling back to Ctrl+C, as the empty
  // journal shows.
  d.clipboard.primary = "";
  EXPECT_EQ(capture_selection(d.desk), std::nullopt);
  EXPECT_TRUE(d.keyboard->take().empty());
}

TEST(ClipboardText, OnlyNonEmptyText) {
  Desk d;
  EXPECT_EQ(read_clipboard_text(d.desk), std::nullopt);
  d.clipboard.set({std::nullopt, "PNG"});
  EXPECT_EQ(read_clipboard_text(d.desk), std::nullopt);
  d.clipboard.set({"", std::nullopt});
  EXPECT_EQ(read_clipboard_text(d.desk), std::nullopt);
  // Blanks count as text and come back untrimmed; only a text of length zero is treated as none.
  d.clipboard.set({"   ", std::nullopt});
  EXPECT_EQ(read_clipboard_text(d.desk), "   ");
}

TEST(FocusedApp, ProgramFileNameAndJson) {
  platform::FakeFocusedWindow w;
  EXPECT_EQ(read_focused_app(w), FocusedApp{});
  w.window = {"Gedit", "", "/usr/bin/gedit", 5};
  auto a = read_focused_app(w);
  EXPECT_EQ(a.exe_name, "gedit");
  EXPECT_EQ(a.title, "");
  // The name is what follows the last separator, and a backslash counts as one just as a slash
  // does.
  w.window.exe_path = "C:\\Tools\\app.exe";
  EXPECT_EQ(read_focused_app(w).exe_name, "app.exe");
  // Without a program path the rest of the window's details are still reported.
  w.window.exe_path = "";
  EXPECT_EQ(read_focused_app(w).class_name, "Gedit");
  // The window's number, 5 here, is not part of the JSON.
  EXPECT_EQ(to_json(a).dump(), R"({"class_name":"Gedit","title":"","exe_name":"gedit"})");
}

// Gives one fixed answer and counts the questions, so a test can tell a verdict by rule from one
// that needed the probe.
class Probe final : public platform::KeyGrabProbe {
 public:
  bool is_free(std::uint32_t, std::uint32_t) override {
    ++asked;
    return free;
  }
  bool free = true;
  int asked = 0;
};

TEST(TestHotkey, Table) {
  const std::string rule2 = "That key does too much on its own — pick a combo instead.";
  const std::string rule3 = "Esc is my stop key — I can't take it as a trigger.";
  const std::string rule4 =
      "Your desktop captures Win + <key> shortcuts before any app can react. Use a chord without Win, or "
      "pick a "
      "modifier-only combo (e.g. Ctrl+Win held alone).";
  const std::string rule6 = "ScrollLock toggles keyboard state — picks usually backfire.";
  const std::string rule8 =
      "A bare letter or digit will fire whenever you type that character. Add a modifier, or pick a function "
      "key "
      "/ unused key instead.";
  struct Case {
    std::uint32_t mods, key;
    bool probed, available;
    std::string name;
    std::optional<std::string> warning;
  };
  // Modifiers add up: 1 is Alt, 2 Ctrl, 4 Shift and 8 Win, so 0x4007 with key 82 reads
  // "Ctrl+Alt+Shift+R". The bit 0x4000 does not show in the name, and alone it names nothing and
  // is refused. A warning does not make a key unavailable: Win+L has both. Only one warning is
  // given, and for Win with key 145 the Win rule comes before the ScrollLock rule. CapsLock drops
  // its modifier from the name and is accepted unasked.
  const Case cases[] = {
      {0x400A, 0, false, true, "Ctrl+Win", std::nullopt},
      {0, 0, false, false, "", std::nullopt},  // fires on every key: refused
      {0x4000, 0, false, false, "", std::nullopt},
      {2, 20, false, true, "CapsLock", std::nullopt},
      {0, 165, false, false, "RAlt", rule2},
      {2, 27, false, false, "Ctrl+Esc", rule3},
      {8, 27, false, false, "Win+Esc", rule3},
      {8, 76, true, true, "Win+L", rule4},
      {0x4007, 82, true, true, "Ctrl+Alt+Shift+R", std::nullopt},
      {0, 65, true, true, "A", rule8},
      {4, 49, true, true, "Shift+1", std::nullopt},
      {0, 145, true, true, "VK_0x91", rule6},
      {8, 145, true, true, "Win+VK_0x91", rule4},
      {0, 44, true, true, "PrintScreen", "PrintScreen is owned by the OS screenshot tool."},
      {2, 10, true, true, "Ctrl+VK_0x0A", std::nullopt},
      {3, 101, true, true, "Ctrl+Alt+Num5", std::nullopt},
      {2, 135, true, true, "Ctrl+F24", std::nullopt},
      {2, 192, true, true, "Ctrl+`", std::nullopt},
      {2, 220, true, true, "Ctrl+\\", std::nullopt},
      // The ends of the numbered runs, and the codes just past them.
      {0, 48, true, true, "0", rule8},
      {0, 90, true, true, "Z", rule8},
      {0, 91, false, false, "LWin", rule2},
      {2, 96, true, true, "Ctrl+Num0", std::nullopt},
      {2, 106, true, true, "Ctrl+VK_0x6A", std::nullopt},
      {2, 112, true, true, "Ctrl+F1", std::nullopt},
      {2, 136, true, true, "Ctrl+VK_0x88", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Probe probe;
    auto r = test_hotkey(probe, c.mods, c.key);
    // One question at most, and none where a rule has already decided.
    EXPECT_EQ(probe.asked, c.probed ? 1 : 0);
    EXPECT_EQ(r, (HotkeyProbe{c.available, c.name, c.warning}));
  }
  Probe taken;
  // A combination that is already taken is unavailable but carries no warning, which the JSON
  // shows as null and not as a missing field.
  taken.free = false;
  EXPECT_FALSE(test_hotkey(taken, 2, 82).available);
  EXPECT_EQ(to_json(test_hotkey(taken, 2, 82)).dump(),
            R"({"available":false,"display_name":"Ctrl+R","warning":null})");
}

}  // namespace
}  // namespace murmelo::hotkeys
