// The real application under the private desktop of scripts/test-env: start-up lines, the hand-over of a
// second start, a broken settings file, a failed start-up, and the tray menu driven over D-Bus the way a
// notification area drives it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
// Before the X11 layer's headers, which take back the `Status` macro this one needs.
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

#include "core/clock.h"
#include "core/time.h"
#include "integration/app_process.h"
#include "integration/hotkeys/x11_desktop.h"
#include "integration/tray_menu.h"
#include "llm/sidecar_paths.h"
#include "platform/x11_headers.h"
#include "test_support.h"

namespace murmelo {
namespace {

namespace fs = std::filesystem;
using testing::AppHome;
using testing::AppProcess;
using testing::find_tray;

constexpr char kReady[] = "bootstrap complete — app ready";

// Output lines of a shell command.
std::vector<std::string> command_lines(const std::string& command) {
  std::vector<std::string> lines;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return lines;
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) {
    std::string line(buf);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    lines.push_back(line);
  }
  ::pclose(pipe);
  return lines;
}

// xdotool gives up on its whole search when any window goes away while it looks (GTK makes and drops
// short-lived windows of its own at start): such a run is asked again.
std::vector<std::string> xdotool_lines(const std::string& args) {
  std::vector<std::string> lines;
  for (int i = 0; i < 20; ++i) {
    if (i > 0) core::Clock::real().sleep_for(std::chrono::milliseconds(50));
    lines = command_lines("xdotool " + args + " 2>&1");
    if (std::none_of(lines.begin(), lines.end(),
                     [](const std::string& l) { return l.starts_with("X Error"); })) {
      break;
    }
  }
  return lines;
}

// Windows of `pid` on screen (other tests' applications share the display).
size_t visible_app_windows(pid_t pid) {
  return xdotool_lines(fmt::format("search --all --onlyvisible --pid {} --name '^murmelo$'", pid)).size();
}

TEST(AppStart, LogsTheStartAndHandsASecondStartOver) {
  AppHome home;
  AppProcess first(home, "first");
  ASSERT_TRUE(first.wait_for_output(kReady)) << first.output();
  EXPECT_NE(first.output().find(fmt::format(" INFO murmelo v0.4.1 starting pid={}\n", first.pid())),
            std::string::npos);
  EXPECT_NE(first.output().find("data dirs ready at " + home.data_home().string()), std::string::npos);
  EXPECT_NE(first.output().find("first run — opening main window for onboarding"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(home.data_home() / "recordings"));

  AppProcess second(home, "second");
  EXPECT_EQ(second.wait_exit(), 0);
  EXPECT_EQ(second.count("murmelo v0.4.1 starting"), 1u);
  EXPECT_EQ(second.count("data dirs ready"), 0u);
  EXPECT_TRUE(first.wait_for_output("second instance launched — refocusing existing window"))
      << first.output();

  auto tray = find_tray(first.pid());
  ASSERT_TRUE(tray) << "no tray menu on the session bus";
  EXPECT_TRUE(tray->click("Quit"));
  EXPECT_EQ(first.wait_exit(), 0);
}

// Window ids of a root window property holding a window list (or one window), as xprop prints them.
std::vector<std::string> root_windows(const std::string& property) {
  const std::vector<std::string> lines = command_lines("xprop -root " + property + " 2>/dev/null");
  std::vector<std::string> ids;
  if (lines.empty()) return ids;
  const std::string& line = lines.front();
  for (size_t at = line.find("0x"); at != std::string::npos; at = line.find("0x", at + 2)) {
    const size_t end = line.find_first_not_of("0123456789abcdef", at + 2);
    ids.push_back(fmt::format("{}", std::stoul(line.substr(at, end - at), nullptr, 16)));
  }
  return ids;
}

TEST(AppStart, ASecondStartBringsTheMainWindowToTheFront) {
  AppHome home;
  AppProcess first(home, "first");  // a first run: the main window opens for onboarding
  ASSERT_TRUE(first.wait_for_output(kReady)) << first.output();
  for (int i = 0; i < 100 && visible_app_windows(first.pid()) < 2; ++i) {
    core::Clock::real().sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(visible_app_windows(first.pid()), 2u);
  // The overlay never takes the focus: the one window of the program that can be active is the main one.
  std::string main_window;
  for (const std::string& id :
       xdotool_lines(fmt::format("search --all --onlyvisible --pid {} --name '^murmelo$'", first.pid()))) {
    const std::vector<std::string> size = xdotool_lines("getwindowgeometry " + id);
    if (std::find(size.begin(), size.end(), "  Geometry: 380x72") == size.end()) main_window = id;
  }
  ASSERT_FALSE(main_window.empty());

  // Another program's window in front of it, and active.
  testing::Desktop desktop;
  ASSERT_TRUE(desktop.open_window());
  const std::string other = std::to_string(desktop.window());
  (void)command_lines("xdotool windowactivate --sync " + other + " 2>/dev/null");
  const auto above = [&](const std::string& top, const std::string& below) {
    const std::vector<std::string> order = root_windows("_NET_CLIENT_LIST_STACKING");
    const auto t = std::find(order.begin(), order.end(), top),
               b = std::find(order.begin(), order.end(), below);
    return t != order.end() && b != order.end() && t > b;
  };
  ASSERT_TRUE(above(other, main_window));

  AppProcess second(home, "second");
  EXPECT_EQ(second.wait_exit(), 0) << second.output();
  ASSERT_TRUE(first.wait_for_output("second instance launched — refocusing existing window"));
  bool in_front = false;
  for (int i = 0; i < 100 && !in_front; ++i) {
    in_front = above(main_window, other) && root_windows("_NET_ACTIVE_WINDOW") == std::vector{main_window};
    if (!in_front) core::Clock::real().sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(in_front) << "stacking: "
                        << fmt::format("{}", fmt::join(root_windows("_NET_CLIENT_LIST_STACKING"), " "))
                        << "; active: "
                        << fmt::format("{}", fmt::join(root_windows("_NET_ACTIVE_WINDOW"), " ")) << "; main "
                        << main_window << ", other " << other;
}

TEST(AppStart, SecondStartDuringStartUpWaitsForTheFirst) {
  AppHome home;
  AppProcess first(home, "first");
  ASSERT_TRUE(first.wait_for_output("murmelo v0.4.1 starting"));
  AppProcess second(home, "second");
  EXPECT_EQ(second.wait_exit(), 0) << second.output();
  ASSERT_TRUE(first.wait_for_output("second instance launched — refocusing existing window"))
      << first.output();
  ASSERT_TRUE(first.wait_for_output(kReady));
  EXPECT_EQ(second.count("data dirs ready"), 0u);
}

// What a killed run leaves behind is mended at the next start, and the data home is closed to others.
TEST(AppStart, StartClosesTheDataHomeAndSweepsWhatAKilledRunLeft) {
  AppHome home;
  ::chmod(home.data_home().c_str(), 0755);
  // Killed between saving AutoStartOnLogin=false and removing the entry, and in the middle of writing it.
  testing::write_file(home.data_home() / "config" / "settings.json",
                      R"({"FirstRunComplete": true, "AutoStartOnLogin": false, "Snippets": []})");
  const fs::path entries = home.config_home() / "autostart";
  testing::write_file(entries / "murmelo.desktop", "[Desktop Entry]\n");
  const fs::path leftover =
      entries / (".murmelo.desktop." + std::to_string(testing::ended_process_id()) + ".tmp");
  testing::write_file(leftover, "[Desktop");
  // A dictation killed before its history row: its recording, two days old.
  const fs::path lost = home.data_home() / "recordings" / "20240101-000000-000.wav";
  testing::write_file(lost, "RIFF");
  fs::last_write_time(lost, fs::file_time_type::clock::now() - std::chrono::hours(48));

  AppProcess app(home, "app");
  ASSERT_TRUE(app.wait_for_output(kReady)) << app.output();
  EXPECT_NE(app.output().find("the data home " + home.data_home().string() +
                              " was open to other users (mode 0755); it is now open to its owner only "
                              "(mode 0700)"),
            std::string::npos)
      << app.output();
  EXPECT_EQ(fs::status(home.data_home()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(entries / "murmelo.desktop"));
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_FALSE(fs::exists(lost));
  EXPECT_TRUE(fs::exists(home.data_home() / "recordings" / "orphaned" / lost.filename()));
  EXPECT_NE(app.output().find("history: moved 1 recording that no history entry names into"),
            std::string::npos);

  // Nothing another local user could read: history, its journal and the log.
  std::vector<fs::path> files = {home.data_home() / "history.db", home.data_home() / "history.db-wal"};
  for (const auto& e : fs::directory_iterator(home.data_home() / "logs")) files.push_back(e.path());
  for (const fs::path& f : files) {
    if (!fs::exists(f)) continue;
    EXPECT_EQ(fs::status(f).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none)
        << f;
  }
}

// A client that connects and then trickles its message must not turn a real second start away.
TEST(AppStart, AStalledConnectionDoesNotTurnASecondStartAway) {
  AppHome home;
  AppProcess first(home, "first");
  ASSERT_TRUE(first.wait_for_output(kReady)) << first.output();
  const fs::path socket_path = home.runtime() / "murmelo" / "com.brannoc.murmelo.sock";
  const int stalled = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(stalled, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << socket_path;
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      (void)::send(stalled, "x", 1, MSG_NOSIGNAL);
      core::Clock::real().sleep_for(std::chrono::milliseconds(200));
    }
  });
  AppProcess second(home, "second");
  const std::optional<int> code = second.wait_exit();
  stop = true;
  trickle.join();
  ::close(stalled);
  EXPECT_EQ(code, 0) << second.output();
  EXPECT_TRUE(first.wait_for_output("second instance launched — refocusing existing window"));
}

TEST(AppStart, BrokenSettingsFileIsMovedAsideAndDefaultsApply) {
  AppHome home;
  testing::write_file(home.data_home() / "config" / "settings.json", "{\"FirstRunComplete\": tru");
  AppProcess app(home, "app");
  ASSERT_TRUE(app.wait_for_output(kReady)) << app.output();
  EXPECT_NE(app.output().find("settings.json failed to parse ("), std::string::npos) << app.output();
  EXPECT_NE(app.output().find("the broken file was moved to"), std::string::npos);
  std::vector<fs::path> quarantined;
  for (const auto& entry : fs::directory_iterator(home.data_home() / "config")) {
    if (entry.path().filename().string().rfind("settings.corrupt-", 0) == 0) {
      quarantined.push_back(entry.path());
    }
  }
  ASSERT_EQ(quarantined.size(), 1u);
  EXPECT_EQ(testing::read_file(quarantined[0]), "{\"FirstRunComplete\": tru");
  EXPECT_FALSE(fs::exists(home.data_home() / "config" / "settings.json"));
}

TEST(AppStart, FailedBootstrapWritesBootErrorAndTellsEveryWindow) {
  AppHome home;
  // A file where the config folder belongs: the data folders cannot be made.
  testing::write_file(home.data_home() / "config", "in the way");
  AppProcess app(home, "app");
  ASSERT_TRUE(app.wait_for_output("bootstrap failed: ")) << app.output();
  ASSERT_TRUE(
      app.wait_for_output("boot failure written to " + (home.data_home() / "boot-error.txt").string()));
  const std::string text = testing::read_file(home.data_home() / "boot-error.txt");
  // The reason names the folder it is about.
  EXPECT_EQ(
      text.rfind("murmelo couldn't finish starting up.\n\nmkdir " + (home.data_home() / "config").string() +
                     ": File exists (os error 17)\n\n(written ",
                 0),
      0u)
      << text;
  EXPECT_EQ(text.back(), '\n');
  // Each copy reaches both windows' pages (how many copies, and how far apart, the boot task's own tests
  // count on the fake clock).
  ASSERT_TRUE(app.wait_for_output("event sent event=\"boot://failed\" views=2")) << app.output();
  EXPECT_EQ(app.count(kReady), 0u);
}

// A data home that cannot be written stops the start before any window exists; started from a launcher
// nobody sees standard error, so the reason is shown in a message box, and the exit waits for it.
TEST(AppStart, AnUnwritableDataHomeIsExplainedOnScreen) {
  AppHome home;
  const fs::path blocked = home.root() / "not-a-folder";
  testing::write_file(blocked, "a file where the data home belongs");
  AppProcess app(home, "app", {{"MURMELO_HOME", blocked.string()}});
  std::vector<std::string> shown;
  for (int i = 0; i < 100 && shown.empty(); ++i) {
    shown = xdotool_lines(fmt::format("search --all --onlyvisible --pid {} --name '^murmelo$'", app.pid()));
    if (shown.empty()) core::Clock::real().sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(shown.size(), 1u) << app.output();
  EXPECT_NE(app.output().find("murmelo: logging could not start: "), std::string::npos) << app.output();
  EXPECT_FALSE(app.wait_exit(std::chrono::milliseconds(300)));  // the box stays until it is closed
  (void)command_lines(fmt::format("xdotool windowactivate --sync {} key Escape", shown[0]));
  EXPECT_EQ(app.wait_exit(), 101) << app.output();
}

TEST(AppStart, TrayMenuOpensTheMainWindowAndQuits) {
  AppHome home;
  // Not a first run: the main window stays hidden until asked for.
  testing::write_file(home.data_home() / "config" / "settings.json", "{\"FirstRunComplete\": true}");
  AppProcess app(home, "app");
  ASSERT_TRUE(app.wait_for_output(kReady)) << app.output();
  auto tray = find_tray(app.pid());
  ASSERT_TRUE(tray);
  std::vector<std::string> shape;
  for (const auto& e : tray->entries()) shape.push_back(e.type == "separator" ? "---" : e.label);
  EXPECT_EQ(shape, (std::vector<std::string>{"Open murmelo", "---", "Edit selection (voice instruction)…",
                                             "Read selection aloud", "Read clipboard aloud", "Stop speaking",
                                             "---", "Pause hotkey", "Quit"}));
  // The overlay is shown by the watchdog's first tick; the main window is not.
  for (int i = 0; i < 50 && visible_app_windows(app.pid()) < 1; ++i) {
    core::Clock::real().sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(visible_app_windows(app.pid()), 1u)
      << testing::read_file(home.root() / "app.out") << "\n"
      << fmt::format(
             "{}",
             fmt::join(command_lines(fmt::format(
                           "for w in $(xdotool search --all --onlyvisible --pid {} --name '^murmelo$'); do "
                           "xdotool getwindowgeometry $w; done",
                           app.pid())),
                       "\n"));
  // Placed bottom-centre, 80 pixels above the bottom of the 1920 × 1080 screen.
  const std::vector<std::string> overlay = xdotool_lines(
      fmt::format("search --all --onlyvisible --pid {} --name '^murmelo$' getwindowgeometry %@", app.pid()));
  EXPECT_NE(std::find(overlay.begin(), overlay.end(), "  Position: 770,928 (screen: 0)"), overlay.end())
      << fmt::format("{}", fmt::join(overlay, "\n"));
  EXPECT_NE(std::find(overlay.begin(), overlay.end(), "  Geometry: 380x72"), overlay.end());
  // Entries that reach the pipeline: the pause is toggled, and reading the clipboard aloud takes the
  // clipboard's text and says why it cannot speak it: no voice is installed.
  EXPECT_EQ(tray->toggle_state("Pause hotkey"), 0);
  EXPECT_TRUE(tray->click("Pause hotkey"));
  EXPECT_TRUE(app.wait_for_output("pause toggled from tray")) << app.output();
  EXPECT_NE(app.output().find("paused=true"), std::string::npos) << app.output();
  EXPECT_EQ(tray->toggle_state("Pause hotkey"), 1);
  (void)command_lines("printf 'read me' | xclip -selection clipboard -loops 5 >/dev/null 2>&1 &");
  for (int i = 0; i < 50 && command_lines("xclip -o -selection clipboard 2>/dev/null") !=
                                std::vector<std::string>{"read me"};
       ++i) {
    core::Clock::real().sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(tray->click("Read clipboard aloud"));
  EXPECT_TRUE(app.wait_for_output("WARN tray read-clipboard failed: TTS unavailable")) << app.output();
  EXPECT_TRUE(tray->click("Open murmelo"));
  for (int i = 0; i < 50 && visible_app_windows(app.pid()) < 2; ++i) {
    core::Clock::real().sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(visible_app_windows(app.pid()), 2u);
  EXPECT_TRUE(tray->click("Quit"));
  EXPECT_EQ(app.wait_exit(), 0);
}

// Each connection the program has on the session bus answers calls at once, if only with an error: a tray
// host or a bus tool looking them over is not held up for its whole call timeout. GTK's accessibility bridge
// is on, as on a user's desktop (it opens a connection of its own).
TEST(AppStart, EachSessionBusConnectionOfTheProgramAnswersAtOnce) {
  AppHome home;
  testing::write_file(home.data_home() / "config" / "settings.json", "{\"FirstRunComplete\": true}");
  AppProcess app(home, "app", {{"NO_AT_BRIDGE", "0"}});
  ASSERT_TRUE(app.wait_for_output(kReady)) << app.output();
  ASSERT_TRUE(find_tray(app.pid()));
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  const std::vector<std::string> names = testing::session_bus_connections(bus, app.pid());
  EXPECT_FALSE(names.empty());
  const char* const calls[][2] = {{"org.freedesktop.DBus.Peer", "Ping"},
                                  {"org.freedesktop.DBus.Introspectable", "Introspect"}};
  for (const std::string& name : names) {
    for (const auto& [iface, method] : calls) {
      const auto start = std::chrono::steady_clock::now();
      GError* error = nullptr;
      GVariant* reply = g_dbus_connection_call_sync(bus, name.c_str(), "/", iface, method, nullptr, nullptr,
                                                    G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_FALSE(error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
          << name << " " << method;
      EXPECT_LT(took, std::chrono::seconds(1)) << name << " " << method;
      if (reply != nullptr) g_variant_unref(reply);
      if (error != nullptr) g_error_free(error);
    }
  }
  g_object_unref(bus);
}

// The pipeline entries report what they did: nothing to read is said in the log, and Edit Mode does not
// cut into a dictation that is recording.
TEST(AppStart, TrayEntriesLogNothingToReadAndLeaveARecordingAlone) {
  AppHome home;
  testing::write_file(home.data_home() / "config" / "settings.json", "{\"FirstRunComplete\": true}");
  AppProcess app(home, "app");
  ASSERT_TRUE(app.wait_for_output(kReady)) << app.output();
  ASSERT_TRUE(app.wait_for_output("hotkey Ctrl+Win armed")) << app.output();
  auto tray = find_tray(app.pid());
  ASSERT_TRUE(tray);

  (void)command_lines("printf '' | xclip -selection clipboard >/dev/null 2>&1 &");
  for (int i = 0; i < 50 && !command_lines("xclip -o -selection clipboard 2>/dev/null").empty(); ++i) {
    core::Clock::real().sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(tray->click("Read clipboard aloud"));
  EXPECT_TRUE(app.wait_for_output(" INFO read-clipboard: empty clipboard\n")) << app.output();
  EXPECT_TRUE(tray->click("Read selection aloud"));
  EXPECT_TRUE(app.wait_for_output(" INFO read-selection: nothing selected\n")) << app.output();

  // Push-to-talk held: Edit Mode from the tray waits; the dictation ends when the keys are let go (and,
  // with no speech model installed, is reported as not transcribed).
  const std::string finished = "no speech model installed; the recording was not transcribed";
  testing::Desktop desktop;
  desktop.physical(XK_Control_L, true);
  desktop.physical(XK_Super_L, true);
  const bool listening = app.wait_for_output("pipeline started — mode Dictation, listening");
  EXPECT_TRUE(listening) << app.output();
  if (listening) {
    EXPECT_TRUE(tray->click("Edit selection (voice instruction)…"));
    core::Clock::real().sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(app.count(finished), 0u) << app.output();
    EXPECT_EQ(app.count("mode EditInstruction"), 0u) << app.output();
    EXPECT_EQ(app.count("tray edit-mode trigger failed"), 0u) << app.output();
  }
  desktop.physical(XK_Super_L, false);
  desktop.physical(XK_Control_L, false);
  if (listening) {
    EXPECT_TRUE(app.wait_for_output(finished)) << app.output();
  }

  EXPECT_TRUE(tray->click("Quit"));
  EXPECT_EQ(app.wait_exit(), 0);
}

// Installs the built-in language model in `home`, its server the fake one, which writes its process id to
// the file returned (pass it to the program as FAKE_LLAMA_PID_FILE).
fs::path install_fake_language_model(const AppHome& home) {
  testing::write_file(home.data_home() / "config" / "settings.json", "{\"FirstRunComplete\": true}");
  const fs::path runtime = home.data_home() / "bin" / std::string(llm::sidecar::kRuntimeFolder);
  fs::create_directories(runtime);
  fs::create_symlink(fs::path(MURMELO_BIN_DIR) / "fake_llama_server",
                     runtime / std::string(llm::sidecar::kServerProgram));
  const fs::path model = home.data_home() / "models" / "llm" / std::string(llm::sidecar::kModelFile);
  fs::create_directories(model.parent_path());
  std::ofstream(model).close();
  fs::resize_file(model, llm::sidecar::kModelSize);  // sparse: the stand-in server never reads it
  return home.root() / "llama.pid";
}

// Waits until the language-model server has started; its process id.
pid_t wait_for_language_model_server(AppProcess& app, const fs::path& pid_file) {
  EXPECT_TRUE(app.wait_for_output("llama-server healthy")) << app.output();
  EXPECT_TRUE(app.wait_for_output(" INFO llm sidecar pre-warmed port=")) << app.output();
  int server = -1;
  std::ifstream(pid_file) >> server;
  return server;
}

// Whether process `pid` ends within a few seconds (a slow reaper may leave a zombie: that counts as ended).
bool process_ends(pid_t pid) {
  for (int i = 0; i < 100; ++i) {
    const std::string stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty() || stat.find(") Z") != std::string::npos) return true;
    core::Clock::real().sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// With the built-in language model installed, the start warms it up: the server is running and healthy before
// the first dictation needs it, and it ends with the application.
TEST(AppStart, AnInstalledLanguageModelIsWarmedUpAndEndsWithTheApplication) {
  AppHome home;
  const fs::path pid_file = install_fake_language_model(home);
  AppProcess app(home, "app", {{"FAKE_LLAMA_PID_FILE", pid_file.string()}});
  ASSERT_TRUE(app.wait_for_output(kReady)) << app.output();
  const pid_t server = wait_for_language_model_server(app, pid_file);
  ASSERT_GT(server, 0);
  EXPECT_EQ(::kill(server, 0), 0);

  auto tray = find_tray(app.pid());
  ASSERT_TRUE(tray);
  EXPECT_TRUE(tray->click("Quit"));
  EXPECT_EQ(app.wait_exit(), 0);
  EXPECT_TRUE(process_ends(server)) << "the language-model server outlived the application";
}

// A desktop ending the session or a service manager's stop (SIGTERM), Ctrl+C (SIGINT) and a closed terminal
// (SIGHUP) end the program as the tray's Quit does: exit code 0, and the language-model server goes too.
TEST(AppStart, TermIntAndHangUpSignalsQuitAsTheTrayDoes) {
  for (const auto& [signo, name] : {std::pair{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}}) {
    SCOPED_TRACE(name);
    AppHome home;
    const fs::path pid_file = install_fake_language_model(home);
    AppProcess app(home, "app", {{"FAKE_LLAMA_PID_FILE", pid_file.string()}});
    ASSERT_TRUE(app.wait_for_output(kReady)) << app.output();
    const pid_t server = wait_for_language_model_server(app, pid_file);
    ASSERT_GT(server, 0);

    ASSERT_EQ(::kill(app.pid(), signo), 0);
    EXPECT_EQ(app.wait_exit(), 0) << app.output();
    EXPECT_EQ(app.count(fmt::format(" INFO {} received — quitting\n", name)), 1u) << app.output();
    EXPECT_EQ(app.count("PANIC"), 0u) << app.output();
    EXPECT_TRUE(process_ends(server)) << "the language-model server outlived the application";
  }
  // One that comes while the program is still starting is kept until the event loop runs, then acted on.
  AppHome home;
  AppProcess app(home, "app");
  ASSERT_TRUE(app.wait_for_output("murmelo v0.4.1 starting")) << app.output();
  ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
  EXPECT_EQ(app.wait_exit(), 0) << app.output();
  EXPECT_EQ(app.count(" INFO SIGTERM received — quitting\n"), 1u) << app.output();
}

// Without an X display there is no window to open: the program says what it needs and which variable is
// missing, rather than reporting a fault of its own.
TEST(AppStart, WithoutAnXDisplayItSaysWhatItNeeds) {
  struct Case {
    std::optional<std::string> display;
    std::optional<std::string> wayland;
    std::string said;
  };
  for (const Case& c : {
           Case{std::nullopt, std::nullopt, "murmelo needs an X11 display, and DISPLAY is not set\n"},
           Case{"", std::nullopt, "murmelo needs an X11 display, and DISPLAY is not set\n"},
           Case{std::nullopt, "wayland-0",
                "murmelo needs an X11 display, and DISPLAY is not set: WAYLAND_DISPLAY is, but Wayland alone "
                "is not supported"},
           Case{":9876", std::nullopt,
                "murmelo needs an X11 display, and the one DISPLAY names (:9876) could not be opened\n"},
       }) {
    SCOPED_TRACE(c.display.value_or("(unset)") + " " + c.wayland.value_or("(unset)"));
    AppHome home;
    AppProcess app(home, "app", {{"DISPLAY", c.display}, {"WAYLAND_DISPLAY", c.wayland}});
    EXPECT_EQ(app.wait_exit(), 101) << app.output();
    // Once on standard error as it is, once in the log.
    EXPECT_EQ(app.count(c.said), 2u) << app.output();
    EXPECT_EQ(app.count("PANIC"), 0u) << app.output();
  }
}

// Moves the pointer the way a mouse does (a warp, as xdotool makes, is not motion of any device).
void move_pointer(int x, int y) {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  XSync(d, False);
  XCloseDisplay(d);
}

// The overlay page's asks for the cursor once they have held still for half a second (the page sleeps),
// however long a busy machine takes to get there; after `tries` half seconds, the count then.
size_t polls_settled(AppProcess& app, const std::string& poll, int tries = 60) {
  size_t last = app.count(poll);
  for (int i = 0; i < tries; ++i) {
    core::Clock::real().sleep_for(std::chrono::milliseconds(500));
    const size_t now = app.count(poll);
    if (now == last) return now;
    last = now;
  }
  return last;
}

// Both windows' pages live in one web process. When it dies the pages are loaded again in a new one: the
// overlay is back (its page asks the shell to show and place it again) rather than left blank.
TEST(AppStart, AWebProcessThatDiesIsReplacedAndThePagesComeBack) {
  AppHome home;
  testing::write_file(home.data_home() / "config" / "settings.json", "{\"FirstRunComplete\": true}");
  AppProcess app(home, "app");
  ASSERT_TRUE(app.wait_for_output(kReady)) << app.output();
  const std::string placed = "shell operation op=\"window_set_position\" window=\"overlay\"";
  ASSERT_TRUE(app.wait_for_output(placed)) << app.output();
  const std::vector<std::string> web = command_lines(fmt::format("pgrep -P {} WebKitWebProces", app.pid()));
  ASSERT_EQ(web.size(), 1u) << "the two windows should share one web process";
  ASSERT_EQ(::kill(std::stoi(web[0]), SIGKILL), 0);
  ASSERT_TRUE(app.wait_for_output("the web process ended (crashed); loading the page again")) << app.output();
  // The new web process starts and loads both pages again: a minute is a deadline for a stuck program only.
  for (int i = 0; i < 600 && app.count(placed) < 2; ++i) {
    core::Clock::real().sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(app.count(placed), 2u) << app.output();
  EXPECT_FALSE(app.wait_exit(std::chrono::milliseconds(100)));
}

// The overlay's page asks for the cursor only while the pointer is within reach of the pill: far away it
// sleeps (no round trips through the web process at all), and the shell wakes it when the pointer comes
// near, in time for the pill to turn click-through off under the pointer.
TEST(AppStart, TheOverlaySleepsWhileThePointerIsFarAndWakesWhenItComes) {
  AppHome home;
  testing::write_file(home.data_home() / "config" / "settings.json", "{\"FirstRunComplete\": true}");
  move_pointer(5, 5);
  AppProcess app(home, "app");
  ASSERT_TRUE(app.wait_for_output(kReady)) << app.output();
  const std::string poll = "shell operation op=\"cursor_position\" window=\"overlay\"";
  ASSERT_TRUE(app.wait_for_output(poll)) << app.output();
  // Asleep once the count holds still, however long a busy machine takes to get there; then it stays so.
  const size_t asleep = polls_settled(app, poll);
  core::Clock::real().sleep_for(std::chrono::milliseconds(1500));
  EXPECT_LE(app.count(poll), asleep + 1) << "the page kept polling while the pointer was far";

  // Over the pill (the overlay window is 380 × 72 at 770, 928).
  move_pointer(960, 964);
  ASSERT_TRUE(app.wait_for_output("event sent event=\"shell://pointer-near\" views=1")) << app.output();
  ASSERT_TRUE(app.wait_for_output("shell operation op=\"window_ignore_cursor_events\" window=\"overlay\""))
      << app.output();
  // A pointer that moves over the pill keeps the page asking (one that rests there lets it sleep again).
  const size_t near = app.count(poll);
  for (int step = 0; step < 2000 && app.count(poll) < near + 5; ++step) {
    move_pointer(960 + (step % 2) * 4, 964);
    core::Clock::real().sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(app.count(poll), near + 5) << "no polls while the pointer moves over the pill";

  // Away again: the page goes back to sleep.
  move_pointer(5, 5);
  const size_t again = polls_settled(app, poll);
  core::Clock::real().sleep_for(std::chrono::milliseconds(1500));
  EXPECT_LE(app.count(poll), again + 1);
}

// A pointer resting near the pill (over a dock, the lower part of a document) costs nothing either: the
// page stops asking once two answers found the pointer in one place, and the shell wakes it when the
// pointer moves, in time to turn click-through off under it; over the pill it rests as well, and a pointer
// that keeps moving near the pill is followed at the page's pace.
TEST(AppStart, TheOverlaySleepsWhileThePointerRestsNearItAndWakesWhenItMoves) {
  AppHome home;
  testing::write_file(home.data_home() / "config" / "settings.json", "{\"FirstRunComplete\": true}");
  // 128 px above the pill (the overlay window is 380 × 72 at 770, 928; the pill, 36 high, at its bottom).
  move_pointer(960, 832);
  AppProcess app(home, "app");
  ASSERT_TRUE(app.wait_for_output(kReady)) << app.output();
  const std::string poll = "shell operation op=\"cursor_position\" window=\"overlay\"";
  ASSERT_TRUE(app.wait_for_output(poll)) << app.output();
  const size_t resting = polls_settled(app, poll, 20);
  core::Clock::real().sleep_for(std::chrono::milliseconds(1500));
  EXPECT_LE(app.count(poll), resting + 1) << "the page kept asking while the pointer rested near the pill";

  const std::string toggle = "shell operation op=\"window_ignore_cursor_events\" window=\"overlay\"";
  const std::string outline = "shell operation op=\"window_set_shape\" window=\"overlay\"";
  const size_t toggles = app.count(toggle);
  const size_t outlines = app.count(outline);
  move_pointer(960, 978);
  for (int i = 0; i < 300 && app.count(toggle) == toggles; ++i) {
    core::Clock::real().sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_GT(app.count(toggle), toggles) << "click-through stayed on under the pointer\n" << app.output();
  // The page sees the pointer over the pill: the pill grows for its hover hint and says its new outline.
  for (int i = 0; i < 300 && app.count(outline) == outlines; ++i) {
    core::Clock::real().sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GT(app.count(outline), outlines) << "the pill never showed its hover hint";
  const size_t over = polls_settled(app, poll, 20);
  core::Clock::real().sleep_for(std::chrono::milliseconds(1500));
  EXPECT_LE(app.count(poll), over + 1) << "the page kept asking while the pointer rested over the pill";

  // Off the pill and moving to and fro above it.
  for (int step = 0; step < 1000 && app.count(poll) < over + 10; ++step) {
    move_pointer(900 + (step % 2) * 40, 832);
    core::Clock::real().sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GE(app.count(poll), over + 10) << "a moving pointer near the pill was not followed";
  for (int i = 0; i < 300 && app.count(toggle) < toggles + 2; ++i) {
    core::Clock::real().sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(app.count(toggle), toggles + 2)
      << "click-through did not come back on when the pointer left the pill";
}

// Without a compositing manager nothing of the overlay is see-through: its window is cut to the pill from
// its first frame on screen, never shown as the whole black 380 × 72 box (not even until its page has
// said where the pill is), in every start.
TEST(AppStart, TheOverlayIsCutToThePillFromItsFirstFrame) {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const auto previous = XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
  for (int start = 0; start < 3; ++start) {
    AppHome home;
    testing::write_file(home.data_home() / "config" / "settings.json", "{\"FirstRunComplete\": true}");
    AppProcess app(home, "app");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Found as soon as it exists, before it is shown (and again if the watchdog rebuilds it).
    const auto find_overlay = [&] {
      for (const std::string& id : command_lines(
               fmt::format("xdotool search --all --pid {} --name '^murmelo$' 2>/dev/null", app.pid()))) {
        XWindowAttributes a{};
        const Window w = std::stoul(id);
        if (XGetWindowAttributes(d, w, &a) != 0 && a.width == 380 && a.height == 72) return w;
      }
      return Window(0);
    };
    Window overlay = 0;
    int uncut_samples = 0;
    std::string first_uncut;
    struct {
      int x = 0, y = 0, width = 0, height = 0;
    } pill;
    bool cut_to_pill = false;
    while (!cut_to_pill && std::chrono::steady_clock::now() < deadline) {
      if (overlay == 0) overlay = find_overlay();
      // On screen first, then its cut: a cut made before the window was shown is seen either way.
      XWindowAttributes a{};
      if (overlay != 0 && XGetWindowAttributes(d, overlay, &a) != 0 && a.map_state == IsViewable) {
        int bounding = 0, clip = 0, bx = 0, by = 0, cx = 0, cy = 0;
        unsigned bw = 0, bh = 0, cw = 0, ch = 0;
        if (XShapeQueryExtents(d, overlay, &bounding, &bx, &by, &bw, &bh, &clip, &cx, &cy, &cw, &ch) == 0) {
          overlay = 0;  // gone meanwhile: says nothing
        } else if (bounding == 0) {
          if (uncut_samples++ == 0) first_uncut = core::rfc3339_micros_z(core::Clock::real().utc_now());
        } else {
          pill = {bx, by, static_cast<int>(bw), static_cast<int>(bh)};
          cut_to_pill = bw > 0 && bw < 380 && bh > 0 && bh < 72;
        }
      }
      if (!cut_to_pill) core::Clock::real().sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(uncut_samples, 0) << "start " << start << ": the overlay was on screen uncut, first at "
                                << first_uncut << "\n"
                                << app.output();
    EXPECT_TRUE(cut_to_pill) << "start " << start << ": cut to " << pill.x << "," << pill.y << " "
                             << pill.width << "x" << pill.height;
  }
  XSetErrorHandler(previous);
  XCloseDisplay(d);
}

// The root window's pixels in a box (with a compositing manager, what the screen shows).
struct Screenshot {
  int x = 0, y = 0, width = 0, height = 0;
  std::vector<unsigned long> pixels;
  unsigned long at(int px, int py) const {
    return pixels[(static_cast<size_t>(py - y) * static_cast<size_t>(width)) + static_cast<size_t>(px - x)];
  }
};

Screenshot screenshot(Display* d, int x, int y, int width, int height) {
  Screenshot shot{x, y, width, height, {}};
  XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (image == nullptr) return shot;
  shot.pixels.reserve(static_cast<size_t>(width) * static_cast<size_t>(height));
  for (int py = 0; py < height; ++py) {
    for (int px = 0; px < width; ++px) shot.pixels.push_back(XGetPixel(image, px, py));
  }
  XDestroyImage(image);
  return shot;
}

// Whether a pixel plainly differs from the desktop's colour: the faint fringe of the pill's shadow, drawn a
// shade apart by the software and the compositing paths, does not count.
bool unlike(unsigned long pixel, unsigned long desktop) {
  for (int shift : {0, 8, 16}) {
    const long a = static_cast<long>((pixel >> shift) & 0xff);
    const long b = static_cast<long>((desktop >> shift) & 0xff);
    if (std::abs(a - b) > 16) return true;
  }
  return false;
}

// The columns [left, right) of `shot` holding a pixel unlike the desktop's colour, or {0, 0}.
std::pair<int, int> columns_unlike(const Screenshot& shot, unsigned long desktop) {
  int left = shot.x + shot.width;
  int right = shot.x;
  for (int py = shot.y; py < shot.y + shot.height; ++py) {
    for (int px = shot.x; px < shot.x + shot.width; ++px) {
      if (!unlike(shot.at(px, py), desktop)) continue;
      left = std::min(left, px);
      right = std::max(right, px + 1);
    }
  }
  return left < right ? std::pair{left, right} : std::pair{0, 0};
}

bool compositor_runs(Display* d) {
  return XGetSelectionOwner(d, XInternAtom(d, "_NET_WM_CM_S0", False)) != None;
}

// Waits for `done` up to 30 s.
template <typename Done>
bool wait_for(const Done& done) {
  for (int i = 0; i < 600; ++i) {
    if (done()) return true;
    core::Clock::real().sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// With a compositing manager the overlay is see-through around its pill (on the compositor's plain
// desktop). The pill of `app`, once it shows, is hovered until it widens to its hint with an icon at each
// end, and left: after it shrinks back, the desktop shows again wherever the wider pill was.
void expect_no_trace_of_the_wider_pill(Display* d, AppProcess& app) {
  unsigned long desktop = 0;
  // The overlay window's box on the screen (380 × 72 at the bottom's middle).
  const auto overlay_shot = [&] { return screenshot(d, (1920 - 380) / 2, 928, 380, 72); };
  const auto pill_columns = [&] { return columns_unlike(overlay_shot(), desktop); };
  // The desktop is read with the pill: a compositing manager that has just started paints its own ground
  // a moment later, and until then the whole box would differ from it.
  std::pair<int, int> plain;
  ASSERT_TRUE(wait_for([&] {
    desktop = screenshot(d, 0, 0, 1, 1).pixels.at(0);
    plain = pill_columns();
    return plain.second - plain.first > 40;
  })) << "the pill never showed";

  // The page takes the pointer once its poll finds it over the pill; the pill hears of it at the next move.
  const std::string takes = "shell operation op=\"window_ignore_cursor_events\" window=\"overlay\"";
  const size_t taken = app.count(takes);
  move_pointer(960, 978);
  ASSERT_TRUE(wait_for([&] { return app.count(takes) > taken; })) << app.output();
  // Moves, not a rest: a pointer resting over the pill lets the page sleep, and a move the window missed
  // while it still let the pointer through would leave the hover unseen.
  std::pair<int, int> wide;
  int wiggle = 0;
  ASSERT_TRUE(wait_for([&] {
    move_pointer(961 + (++wiggle % 2), 979);
    wide = pill_columns();
    return wide.second - wide.first > plain.second - plain.first + 100;
  })) << "the pill never widened to its hint: columns "
      << wide.first << "–" << wide.second << ", plain " << plain.first << "–" << plain.second << "\n"
      << app.output();

  move_pointer(5, 5);
  Screenshot last;
  std::pair<int, int> now;
  const bool clean = wait_for([&] {
    last = overlay_shot();
    now = columns_unlike(last, desktop);
    return now.second > now.first && now.first >= plain.first && now.second <= plain.second;
  });
  int left_over = 0;
  for (int py = last.y; py < last.y + last.height; ++py) {
    for (int px = last.x; px < last.x + last.width; ++px) {
      if ((px < plain.first || px >= plain.second) && unlike(last.at(px, py), desktop)) ++left_over;
    }
  }
  EXPECT_TRUE(clean) << left_over << " pixels beside the plain pill (columns " << plain.first << "–"
                     << plain.second << ") still show something of the wider one (columns " << wide.first
                     << "–" << wide.second << "); unlike the desktop now: " << now.first << "–" << now.second;
}

void start_with_the_pointer_far(AppProcess& app) {
  ASSERT_TRUE(app.wait_for_output(kReady)) << app.output();
  ASSERT_TRUE(app.wait_for_output("shell operation op=\"cursor_position\" window=\"overlay\""))
      << app.output();
}

TEST(AppStart, WithACompositorTheDesktopShowsAgainWhereTheWiderPillWas) {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  if (!wait_for([&] { return compositor_runs(d); })) {
    XCloseDisplay(d);
    GTEST_SKIP() << "no compositing manager on this display (scripts/test-env with WITH_COMPOSITOR=1)";
  }
  move_pointer(5, 5);
  AppHome home;
  testing::write_file(home.data_home() / "config" / "settings.json", "{\"FirstRunComplete\": true}");
  AppProcess app(home, "app");
  start_with_the_pointer_far(app);
  expect_no_trace_of_the_wider_pill(d, app);
  XCloseDisplay(d);
}

// A compositing manager that starts after the program (both started with the session) draws the overlay as
// cleanly as one that was there first.
TEST(AppStart, ACompositorThatStartsLaterShowsTheDesktopWhereTheWiderPillWas) {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  ASSERT_FALSE(compositor_runs(d)) << "this test starts its own compositing manager";
  move_pointer(5, 5);
  AppHome home;
  testing::write_file(home.data_home() / "config" / "settings.json", "{\"FirstRunComplete\": true}");
  AppProcess app(home, "app");
  start_with_the_pointer_far(app);
  // The pill is made anew once the compositing manager is there; the test looks at that one.
  const std::string shown = "shell operation op=\"window_show\" window=\"overlay\"";
  const size_t shown_before = app.count(shown);
  const pid_t compositor = ::fork();
  if (compositor == 0) {
    ::execlp("xcompmgr", "xcompmgr", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(compositor, 0);
  if (wait_for([&] { return compositor_runs(d); })) {
    if (wait_for([&] { return app.count(shown) > shown_before; })) {
      expect_no_trace_of_the_wider_pill(d, app);
    } else {
      ADD_FAILURE() << "the pill was not made anew\n" << app.output();
    }
  } else {
    ADD_FAILURE() << "xcompmgr did not start";
  }
  ::kill(compositor, SIGTERM);
  ::waitpid(compositor, nullptr, 0);
  XCloseDisplay(d);
}

}  // namespace
}  // namespace murmelo
