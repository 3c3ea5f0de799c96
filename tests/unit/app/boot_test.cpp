/*
 * Runs the start-up sequence against fakes, after checking the few text and logging helpers it
 * uses. BootTest points the data and configuration folders into a temporary home, so a test first
 * writes the files that start-up should find, then calls bootstrap or boot_task, and finally
 * compares the state, the recorded steps, the window calls and the log. TestBootServices and
 * FakeAppHandle record what would otherwise reach the desktop. Failures are provoked by a plain
 * file where a folder is needed, and a fake clock lets the repeated failure events pass without
 * real waiting.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/boot.h"
#include "app/warmup.h"
#include "fake_app_handle.h"
#include "log_capture.h"
#include "platform/audio_host_fake.h"
#include "settings/store.h"
#include "test_support.h"

namespace murmelo::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(BootErrorText, FiveLinesForAOneLineMessage) {
  // 1717243200 seconds after the epoch is noon UTC on 1 June 2024. Whole seconds print without a
  // fraction, while 250 ms more prints as .250.
  const core::Clock::UtcTime at{std::chrono::seconds(1717243200)};
  EXPECT_EQ(boot_error_text("File exists (os error 17)", at),
            "murmelo couldn't finish starting up.\n\nFile exists (os error 17)\n\n(written "
            "2024-06-01T12:00:00+00:00)\n");
  EXPECT_EQ(boot_error_text("x", at + std::chrono::milliseconds(250)),
            "murmelo couldn't finish starting up.\n\nx\n\n(written 2024-06-01T12:00:00.250+00:00)\n");
}

TEST(HotkeysArmedLine, NamesTheDictationBindingAndCountsThem) {
  settings::AppSettings s = settings::AppSettings::defaults();
  s.bindings.clear();
  EXPECT_EQ(hotkeys_armed_line(s), "hotkey (none) armed (0 bindings)");
  settings::HotkeyConfig read;
  read.display_name = "Ctrl+Shift+R";
  read.action = settings::HotkeyAction::ReadSelection;
  s.bindings = {read};
  // Without a dictation binding the first name found is shown, and a single binding is counted in
  // the singular.
  EXPECT_EQ(hotkeys_armed_line(s), "hotkey Ctrl+Shift+R armed (1 binding)");
  settings::HotkeyConfig dictate;
  dictate.display_name = "Ctrl+Win";
  // dictate keeps the default action, and its name is shown although it stands second in the list.
  s.bindings = {read, dictate};
  EXPECT_EQ(hotkeys_armed_line(s), "hotkey Ctrl+Win armed (2 bindings)");
}

TEST(PrewarmLlmSidecar, LogsThePortOrTheWholeFailure) {
  testing::LogCapture log;
  // The function that starts the server is passed in, so the test supplies each outcome without
  // running a process. In the failure line the added context comes before the cause.
  prewarm_llm_sidecar([] {
    return core::Result<llm::sidecar::ServerEndpoint>(llm::sidecar::ServerEndpoint{41234, "k"});
  });
  EXPECT_TRUE(log.contains(" INFO llm sidecar pre-warmed port=41234"))
      << ::testing::PrintToString(log.lines());
  prewarm_llm_sidecar([] {
    return core::Result<llm::sidecar::ServerEndpoint>(
        core::Error("exited with status 1").context("llama-server start"));
  });
  EXPECT_TRUE(log.contains(" WARN llm sidecar pre-warm failed: llama-server start: exited with status 1"));
}

// The start-up's services with a fake sound server, recording the steps that reach beyond the process.
class TestBootServices final : public BootServices {
 public:
  std::shared_ptr<platform::AudioHost> audio_host() override {
    return std::make_shared<platform::FakeAudioHost>();
  }
  void spawn_overlay_watchdog() override { steps.push_back("watchdog"); }
  bool has_hotkeys() const override { return true; }
  // Records the attempt and then fails, which lets a test show that start-up still completes
  // without hotkeys.
  core::Status arm_hotkeys(const std::shared_ptr<pipeline::Pipeline>&) override {
    steps.push_back("hotkeys");
    return core::Error("no keyboard");
  }
  void apply_autostart(bool on) override {
    if (on_autostart) on_autostart(on);
  }
  // A test that sets pool decides when background work can run; with null the base class's pool is
  // used. The pool is borrowed, not owned.
  core::TaskPool& tasks() override { return pool != nullptr ? *pool : BootServices::tasks(); }

  core::TaskPool* pool = nullptr;
  std::vector<std::string> steps;
  std::function<void(bool)> on_autostart;
};

// Member order matters: home exists before the two variables that hold its path, and on
// destruction they are restored before the folder is removed. The constructor body runs after the
// members are built, so the settings store is reset with both variables already in place.
class BootTest : public ::testing::Test {
 protected:
  BootTest() { settings::reset_settings_store_for_tests(); }

  testing::TempDir home;
  testing::ScopedEnv env{"MURMELO_HOME", home.path().string()};
  testing::ScopedEnv config_home{"XDG_CONFIG_HOME", (home.path() / "xdg").string()};
  testing::FakeAppHandle app;
  std::shared_ptr<commands::AppState> state = commands::new_app_state();
  std::shared_ptr<TestBootServices> services = std::make_shared<TestBootServices>();
  // Refers to the list inside services, so a test must not put another object in services and go
  // on reading steps.
  std::vector<std::string>& steps = services->steps;
};

TEST_F(BootTest, FillsTheStateInOrderAndLogsEachStep) {
  testing::LogCapture logs;
  testing::write_file(home.path() / "xdg" / "autostart" / "Murm Elo.desktop", "[Desktop Entry]\n");
  testing::write_file(home.path() / "config" / "settings.json",
                      "{\"FirstRunComplete\": true, \"Dictionary\": []}");
  ASSERT_TRUE(bootstrap(app, state, services));
  EXPECT_TRUE(state->settings_published());
  EXPECT_TRUE(state->settings_loaded());
  EXPECT_TRUE(state->settings().first_run_complete);
  EXPECT_TRUE(state->history());
  EXPECT_TRUE(state->pipeline());
  EXPECT_EQ(steps, (std::vector<std::string>{"watchdog", "hotkeys"}));
  EXPECT_TRUE(app.calls().empty());  // not a first run: the main window stays hidden
  EXPECT_FALSE(fs::exists(home.path() / "xdg" / "autostart" / "Murm Elo.desktop"));
  const std::vector<std::string> expected = {
      "data dirs ready at " + home.path().string(),
      "removed legacy 'Murm Elo' autostart entry (pointed at a stale build)",
      "settings loaded from " + (home.path() / "config" / "settings.json").string(),
      "history store opened",
      "pipeline ready",
      "audio chunk forwarder + capture worker spawned",
      "hotkey registration failed: no keyboard",
      "bootstrap complete — app ready",
  };
  // Looks for the expected texts as an ordered subsequence: at moves on only when a line contains
  // the next text. Other lines may stand between them, but a missing or misplaced one leaves at
  // short of the end, and the message names it.
  size_t at = 0;
  for (const std::string& line : logs.lines()) {
    if (at < expected.size() && line.find(expected[at]) != std::string::npos) ++at;
  }
  EXPECT_EQ(at, expected.size()) << "missing: " << (at < expected.size() ? expected[at] : "");
}

// The start builds the rules of the stored record beside the rest of it; a transcript that asks for them
// meanwhile waits and gets them, never the empty sets in force before.
TEST_F(BootTest, TheRulesAreBuiltBesideTheStartAndTheirReadersWaitForThem) {
  core::TaskPool pool(1, "boot-test-task");
  services->pool = &pool;
  // Declared after pool and so destroyed before it: if the test returns early, the broken promise
  // wakes the blocked worker and the pool can finish.
  std::promise<void> gate;
  pool.spawn([opened = gate.get_future()] { opened.wait(); }).abandon();
  testing::write_file(home.path() / "config" / "settings.json",
                      R"({"FirstRunComplete": true, "Dictionary": [{"Pattern": "teh", "Replacement": "the"}],
                          "Snippets": [{"Trigger": "brb", "Expansion": "be right back"}]})");
  // The pool's one worker is busy: the start ends without the rules.
  ASSERT_TRUE(bootstrap(app, state, services));
  std::promise<void> reading;
  auto reader = std::async(std::launch::async, [&] {
    reading.set_value();
    auto dictionary = state->dictionary_rules();
    return std::pair(std::move(dictionary), state->snippet_rules());
  });
  // Proves that the reader thread has started, not that it is already waiting. Whichever comes
  // first after this, the gate or the request, the reader must get the built rules.
  reading.get_future().wait();
  gate.set_value();
  const auto [dictionary, snippets] = reader.get();
  ASSERT_TRUE(dictionary && snippets);
  // One entry of each kind was stored, so a size of 0 would mean the earlier empty set was handed
  // out.
  EXPECT_EQ(dictionary->size(), 1u);
  EXPECT_EQ(snippets->size(), 1u);
}

TEST_F(BootTest, TheAutostartEntryFollowsTheStoredChoiceOnly) {
  struct Case {
    std::optional<std::string> file;
    std::vector<std::string> applied;
  };
  const Case cases[] = {
      {"{\"AutoStartOnLogin\": true}", {"on"}},
      {"{\"AutoStartOnLogin\": false}", {"off"}},
      {std::nullopt, {}},                  // no choice stored yet
      {"{\"AutoStartOnLogin\": tru", {}},  // defaults stand in for a broken file: not a choice
  };
  for (const Case& c : cases) {
    // Each case starts without the file of the one before, which the case with no stored choice
    // depends on.
    fs::remove_all(home.path() / "config");
    if (c.file) testing::write_file(home.path() / "config" / "settings.json", *c.file);
    // A new state per case, because the callback checks that its settings are not yet published.
    auto fresh = commands::new_app_state();
    std::vector<std::string> applied;
    services->on_autostart = [&](bool on) {
      EXPECT_FALSE(fresh->settings_published());  // before any update can switch it
      applied.push_back(on ? "on" : "off");
    };
    ASSERT_TRUE(bootstrap(app, fresh, services));
    EXPECT_EQ(applied, c.applied) << c.file.value_or("(none)");
  }
}

TEST_F(BootTest, FirstRunOpensTheMainWindow) {
  // No settings file was written, so the defaults apply and count as a first run.
  ASSERT_TRUE(bootstrap(app, state, services));
  EXPECT_EQ(app.calls(), std::vector<std::string>{"show_main"});
}

TEST_F(BootTest, FailureIsWrittenShownAndSentTwentyTimes) {
  testing::LogCapture logs;
  // A plain file named config makes creating the folder of that name fail with EEXIST, which is
  // the error 17 expected below.
  testing::write_file(home.path() / "config", "a file in the way");
  core::FakeClock clock;
  // boot_task sleeps between its events, so it needs a thread of its own while the test moves the
  // clock.
  std::thread boot([&] { boot_task(app, state, services, clock); });
  for (int i = 1; i <= kBootFailedRepeats; ++i) {
    // Waiting for the sleeper before each advance keeps the two threads in step: in round i
    // exactly i events have been sent. The task sleeps after the last event as well, so the final
    // advance is what lets it end.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    EXPECT_EQ(app.sink->events().size(), static_cast<size_t>(i));
    clock.advance(kBootFailedInterval);
  }
  boot.join();
  EXPECT_TRUE(state->settings_published());  // waiting commands are released with the defaults
  EXPECT_FALSE(state->settings_loaded());    // which no save may write over the file
  EXPECT_FALSE(state->pipeline());
  EXPECT_EQ(app.calls(), std::vector<std::string>{"show_main"});
  const auto events = app.sink->events();
  ASSERT_EQ(events.size(), 20u);
  const std::string reason = "mkdir " + (home.path() / "config").string() + ": File exists (os error 17)";
  for (const auto& e : events) {
    EXPECT_EQ(e.name, "boot://failed");
    EXPECT_EQ(e.payload, (nlohmann::json{{"message", reason}}));
  }
  // The report bears the clock's start time because it is written before the first sleep.
  EXPECT_EQ(testing::read_file(home.path() / "boot-error.txt"),
            boot_error_text(reason, core::FakeClock::kStartUtc));
  EXPECT_TRUE(logs.contains("bootstrap failed: " + reason));
  EXPECT_TRUE(logs.contains("boot failure written to " + (home.path() / "boot-error.txt").string()));
  // The failure comes before the watchdog and hotkey steps, so neither was begun.
  EXPECT_TRUE(steps.empty());
}

TEST_F(BootTest, UnwritableReportStillShowsAndSends) {
  testing::LogCapture logs;
  testing::write_file(home.path() / "config", "a file in the way");
  // A folder in the report's place makes opening it for writing fail with EISDIR, error 21.
  fs::create_directories(home.path() / "boot-error.txt");
  core::FakeClock clock;
  std::thread boot([&] { boot_task(app, state, services, clock); });
  for (int i = 0; i < kBootFailedRepeats; ++i) {
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(kBootFailedInterval);
  }
  boot.join();
  EXPECT_TRUE(logs.contains("couldn't write boot-error.txt: Is a directory (os error 21)"));
  EXPECT_EQ(app.sink->events().size(), 20u);
}

}  // namespace
}  // namespace murmelo::app
