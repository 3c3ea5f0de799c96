// A whole dictation through the real program: the synthetic transducer installed as the selected model,
// its tone recording played into the virtual microphone while Ctrl+Super is held on the Xvfb keyboard,
// and the decoded words typed into the GTK window that had the focus, with a history row and its WAV.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "integration/app_process.h"
#include "integration/hotkeys/child.h"
#include "integration/hotkeys/dictation_support.h"
#include "integration/hotkeys/x11_desktop.h"

namespace murmelo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// The root position of the first viewable window titled `title` and sized `width` x `height`, if any.
std::optional<std::pair<int, int>> find_window_at(Display* d, Window w, const std::string& title, int width,
                                                  int height) {
  XWindowAttributes a{};
  if (XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable && a.width == width && a.height == height) {
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
      const bool match = title == name;
      XFree(name);
      if (match) {
        int x = 0, y = 0;
        Window child = 0;
        XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
        return std::pair{x, y};
      }
    }
  }
  Window root = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return std::nullopt;
  std::optional<std::pair<int, int>> found;
  for (unsigned i = 0; i < n && !found; ++i) found = find_window_at(d, children[i], title, width, height);
  if (children) XFree(children);
  return found;
}

// The program has finished starting and armed its default hotkey.
bool started_and_armed(testing::AppProcess& app) {
  return app.wait_for_output("bootstrap complete — app ready") &&
         app.wait_for_output("hotkey Ctrl+Win armed");
}

// Holds Ctrl+Super on the Xvfb keyboard while `wav` plays into the virtual microphone once `app` listens.
void hold_hotkey_and_play(testing::Desktop& desktop, testing::AppProcess& app, const fs::path& wav) {
  desktop.physical(XK_Control_L, true);
  desktop.physical(XK_Super_L, true);
  // Said once the recorder's stream plays.
  EXPECT_TRUE(app.wait_for_output("pipeline started — mode Dictation, listening")) << app.output();
  EXPECT_EQ(std::system(("paplay --device=micsink " + wav.string()).c_str()), 0);
  core::Clock::real().sleep_for(300ms);
  desktop.physical(XK_Super_L, false);
  desktop.physical(XK_Control_L, false);
}

TEST(Dictation, HeldHotkeyRecordsTheMicrophoneAndTypesTheWordsIntoTheFocusedWindow) {
  if (!testing::have_display()) GTEST_SKIP() << "no X display";
  if (std::getenv("WITH_WM") && std::string(std::getenv("WITH_WM")) == "0")
    GTEST_SKIP() << "the whole program runs once, with the window manager";
  testing::AppHome home;
  settings::AppSettings settings = settings::AppSettings::defaults();
  testing::install_transducer(home, settings);
  testing::write_settings(home, settings);
  const fs::path wav = home.root() / "hello.wav";
  testing::write_wav(wav, testing::transducer_pcm("hello bob"));

  testing::Child gtk({std::string(MURMELO_BIN_DIR) + "/typing_target", "murmelo-dictation-target"});
  ASSERT_EQ(gtk.line(), "ready");
  testing::AppProcess app(home, "dictation");
  ASSERT_TRUE(started_and_armed(app)) << app.output();

  testing::Desktop desktop;
  ASSERT_TRUE(desktop.focus_window_named("murmelo-dictation-target", 30s));
  hold_hotkey_and_play(desktop, app, wav);

  std::string got;
  for (int i = 0; i < 300 && got.find(testing::to_hex("hello bob")) == std::string::npos; ++i) {
    gtk.send("text");
    got = gtk.line();
    core::Clock::real().sleep_for(50ms);
  }
  EXPECT_NE(got.find(testing::to_hex("hello bob")), std::string::npos) << got << "\n" << app.output();

  ASSERT_TRUE(app.wait_for_output("mode=Dictation words=2")) << app.output();
  const std::string rows = command_output("sqlite3 '" + (home.data_home() / "history.db").string() +
                                          "' 'SELECT raw_text, audio_path FROM dictations'");
  EXPECT_NE(rows.find("hello bob|"), std::string::npos) << rows;
  // The overlay pill: shown, bottom-centre of the 1920x1080 screen, 80 pixels above the bottom edge.
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  std::optional<std::pair<int, int>> overlay;
  for (int i = 0; i < 100 && !overlay; ++i) {
    {
      platform::x11::ErrorTrap trap(d);
      overlay = find_window_at(d, DefaultRootWindow(d), "murmelo", 380, 72);
    }
    if (!overlay) core::Clock::real().sleep_for(50ms);
  }
  XCloseDisplay(d);
  ASSERT_TRUE(overlay.has_value());
  EXPECT_NEAR(overlay->first, (1920 - 380) / 2, 2);
  EXPECT_NEAR(overlay->second, 1080 - 72 - 80, 2);

  size_t wavs = 0;
  for (const auto& entry : fs::directory_iterator(home.data_home() / "recordings"))
    wavs += entry.path().extension() == ".wav" && fs::file_size(entry.path()) > 44;
  EXPECT_EQ(wavs, 1u);
}

// Without a speech model the placeholder engine stands in; what it returns is not speech, so the
// dictation ends with a status saying why and nothing is typed or kept.
TEST(Dictation, WithoutASpeechModelNothingIsTypedOrKept) {
  if (!testing::have_display()) GTEST_SKIP() << "no X display";
  if (std::getenv("WITH_WM") && std::string(std::getenv("WITH_WM")) == "0")
    GTEST_SKIP() << "the whole program runs once, with the window manager";
  testing::AppHome home;
  settings::AppSettings settings = settings::AppSettings::defaults();
  settings.history_enabled = true;
  testing::write_settings(home, settings);
  const fs::path wav = home.root() / "hello.wav";
  testing::write_wav(wav, testing::transducer_pcm("hello bob"));

  testing::Child gtk({std::string(MURMELO_BIN_DIR) + "/typing_target", "murmelo-placeholder-target"});
  ASSERT_EQ(gtk.line(), "ready");
  testing::AppProcess app(home, "placeholder");
  ASSERT_TRUE(started_and_armed(app)) << app.output();
  testing::Desktop desktop;
  ASSERT_TRUE(desktop.focus_window_named("murmelo-placeholder-target", 30s));
  hold_hotkey_and_play(desktop, app, wav);

  ASSERT_TRUE(app.wait_for_output("no speech model installed; the recording was not transcribed"))
      << app.output();
  core::Clock::real().sleep_for(500ms);  // anything typed would have arrived by now
  gtk.send("text");
  EXPECT_EQ(gtk.line(), "");  // the window's text, empty
  EXPECT_EQ(app.output().find("[stub:"), std::string::npos);
  const std::string rows = command_output("sqlite3 '" + (home.data_home() / "history.db").string() +
                                          "' 'SELECT count(*) FROM dictations'");
  EXPECT_EQ(rows, "0\n");
  size_t wavs = 0;
  for (const auto& entry : fs::directory_iterator(home.data_home() / "recordings"))
    wavs += entry.path().extension() == ".wav";
  EXPECT_EQ(wavs, 0u);
}

}  // namespace
}  // namespace murmelo
