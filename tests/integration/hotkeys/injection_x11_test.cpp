// Typing, pasting, selection capture and the focused application on the test display, into a GTK text
// view and an xterm.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "hotkeys/injection.h"
#include "hotkeys/selection.h"
#include "integration/hotkeys/child.h"
#include "integration/hotkeys/x11_desktop.h"
#include "platform/clipboard_x11.h"
#include "platform/focused_window_x11.h"
#include "platform/input_synth_x11.h"

namespace murmelo {
namespace {

using namespace std::chrono_literals;

const std::string kText = "héllo\tworld\nnaïve café — 日本語のテキスト 🎉🚀 ünïcödé\nlast line";

struct X11Desk {
  X11Desk() {
    auto c = make_x11_clipboard();
    if (c) clipboard = std::move(c).value();
  }
  std::unique_ptr<Clipboard> clipboard;
  std::unique_ptr<FocusedWindowSource> focus = make_x11_focused_window();
  Synthesisers synths{[] { return make_x11_input_synth(); }};
  InjectionDesk desk() { return {*clipboard, synths, *focus, Clock::real()}; }
};

// Asks the GTK window for its text until it equals `expected` (or 10 s pass).
std::string gtk_text_when(testing::Child& gtk, const std::string& expected) {
  std::string got;
  for (int i = 0; i < 200; ++i) {
    gtk.send("text");
    got = gtk.line();
    if (got == testing::to_hex(expected)) break;
    Clock::real().sleep_for(50ms);
  }
  return got;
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
  auto synth = make_x11_input_synth();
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
  ASSERT_TRUE(desktop.focus_window_named("murmelo-xterm", 10s));
  X11Desk x;
  ASSERT_TRUE(x.clipboard);
  auto desk = x.desk();
  const FocusedApp target = read_focused_app(*x.focus);
  EXPECT_EQ(target.class_name, "XTerm");
  EXPECT_TRUE(is_paste_hostile(target));
  // Typed, not pasted: the clipboard is not touched.
  const auto before = x.clipboard->sequence();
  ASSERT_TRUE(inject_text(desk, kText + "\n", target).ok());
  EXPECT_EQ(x.clipboard->sequence(), before);
  std::string got;
  for (int i = 0; i < 200 && got != kText + "\n"; ++i) {
    Clock::real().sleep_for(50ms);
    std::ifstream f(out, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    got = s.str();
  }
  EXPECT_EQ(testing::to_hex(got), testing::to_hex(kText + "\n"));
  std::filesystem::remove(out);
}

TEST_F(X11Injection, PasteRoundTripAndTheClipboardServesOthers) {
  auto gtk = gtk_window("murmelo-paste");
  ASSERT_EQ(gtk.line(), "ready");
  X11Desk x;
  ASSERT_TRUE(x.clipboard);
  auto desk = x.desk();
  const FocusedApp target = read_focused_app(*x.focus);
  EXPECT_EQ(target.title, "murmelo-paste");
  EXPECT_FALSE(is_paste_hostile(target));
  ASSERT_TRUE(inject_text(desk, kText, target).ok());
  EXPECT_EQ(gtk_text_when(gtk, kText), testing::to_hex(kText));
  EXPECT_EQ(last_clipboard_write(), kText);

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

TEST_F(X11Injection, FocusedApplicationFields) {
  auto gtk = gtk_window("murmelo-focus «1»");
  ASSERT_EQ(gtk.line(), "ready");
  auto focus = make_x11_focused_window();
  const FocusedApp app = read_focused_app(*focus);
  EXPECT_EQ(app.title, "murmelo-focus «1»");
  EXPECT_EQ(app.class_name, "Typing_target");
  EXPECT_EQ(app.exe_name, "typing_target");
  EXPECT_NE(app.hwnd, 0u);
}

}  // namespace
}  // namespace murmelo
