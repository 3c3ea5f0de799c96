// A whole dictation through the real program: the synthetic transducer installed as the selected model,
// its tone recording played into the virtual microphone while Ctrl+Super is held on the Xvfb keyboard,
// and the decoded words typed into the GTK window that had the focus, with a history row and its WAV.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numbers>

#include "asr/model_files.h"
#include "integration/app_process.h"
#include "integration/hotkeys/child.h"
#include "integration/hotkeys/x11_desktop.h"
#include "settings/settings_json.h"

namespace murmelo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The transducer reads the loudest group of mel bins: 50 ms of a letter's tone, then 100 ms of silence.
std::vector<int16_t> transducer_tones(std::string_view text) {
  static const std::string_view letters = " abcdefghijklmnopqrs";
  static const double hz[] = {100,  200,  380,  510,  660,  830,  975,  1140, 1330, 1550,
                              1800, 2100, 2450, 2860, 3340, 3900, 4550, 5300, 5950, 6900};
  std::vector<int16_t> out(4800, 0);
  for (char c : text) {
    const double f = hz[letters.find(c)];
    for (int i = 0; i < 800; ++i)
      out.push_back(static_cast<int16_t>(16000 * std::sin(2 * std::numbers::pi * f * i / 16000)));
    out.insert(out.end(), 1600, 0);
  }
  out.insert(out.end(), 4800, 0);
  return out;
}

void write_wav(const fs::path& path, const std::vector<int16_t>& samples) {
  std::ofstream f(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  const auto bytes = static_cast<uint32_t>(samples.size() * 2);
  f.write("RIFF", 4);
  u32(36 + bytes);
  f.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(16000);
  u32(32000);
  u16(2);
  u16(16);
  f.write("data", 4);
  u32(bytes);
  f.write(reinterpret_cast<const char*>(samples.data()), bytes);
}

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

// Writes `settings`, past the first run, as the data home's settings file.
void write_settings(const testing::AppHome& home, settings::AppSettings settings) {
  settings.first_run_complete = true;
  fs::create_directories(home.data_home() / "config");
  std::ofstream(home.data_home() / "config" / "settings.json") << settings::render_settings_json(settings);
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
  settings.selected_model = settings::AsrModel::ParakeetEn;
  write_settings(home, settings);
  const fs::path folder =
      home.data_home() / "models" / std::string(asr::folder_name(settings::AsrModel::ParakeetEn));
  fs::create_directories(folder);
  for (const auto& entry : fs::directory_iterator(fs::path(MURMELO_ASR_TEST_MODELS_DIR) / "tdt"))
    fs::copy_file(entry.path(), folder / entry.path().filename());
  const fs::path wav = home.root() / "hello.wav";
  write_wav(wav, transducer_tones("hello bob"));

  testing::Child gtk({std::string(MURMELO_BIN_DIR) + "/typing_target", "murmelo-dictation-target"});
  ASSERT_EQ(gtk.line(), "ready");
  testing::AppProcess app(home, "dictation");
  ASSERT_TRUE(started_and_armed(app)) << app.output();

  testing::Desktop desktop;
  ASSERT_TRUE(desktop.focus_window_named("murmelo-dictation-target", 10s));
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
  write_settings(home, settings);
  const fs::path wav = home.root() / "hello.wav";
  write_wav(wav, transducer_tones("hello bob"));

  testing::Child gtk({std::string(MURMELO_BIN_DIR) + "/typing_target", "murmelo-placeholder-target"});
  ASSERT_EQ(gtk.line(), "ready");
  testing::AppProcess app(home, "placeholder");
  ASSERT_TRUE(started_and_armed(app)) << app.output();
  testing::Desktop desktop;
  ASSERT_TRUE(desktop.focus_window_named("murmelo-placeholder-target", 10s));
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
