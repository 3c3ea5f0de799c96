// The dispatcher: names, argument errors, answers from sync and async commands, the settings commands
// waiting for the start-up, and the update sequence's order of effects.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/dispatcher.h"
#include "commands/overlay_heartbeat.h"
#include "core/pool.h"
#include "log_capture.h"
#include "recording_event_sink.h"
#include "settings/settings_json.h"
#include "settings/store.h"
#include "test_support.h"

namespace murmelo::commands {
namespace {

using nlohmann::json;

// Stands in for the shell. An exit request only leaves its code in `exit_codes`, so the test
// process keeps running, and the same sink is handed out on every request, so a test can read the
// events after the commands have answered.
class FakeHost final : public CommandHost {
 public:
  void show_main() override { ++shown; }
  void exit_app(int code) override { exit_codes.push_back(code); }
  std::shared_ptr<core::EventSink> event_sink() override { return sink; }

  int shown = 0;
  std::vector<int> exit_codes;
  std::shared_ptr<testing::RecordingEventSink> sink = std::make_shared<testing::RecordingEventSink>();
};

// Enabling succeeds and disabling fails, so one fake covers both outcomes: the update test turns
// autostart on, then off, and sees the second failure logged while the command still answers null.
class FakeAutostart final : public AutostartControl {
 public:
  core::Status enable() override {
    calls.push_back("enable");
    return {};
  }
  core::Status disable() override {
    calls.push_back("disable");
    return core::Error("no autostart folder");
  }
  std::vector<std::string> calls;
};

// Records the reloads and re-arming the settings update asks for.
class FakeControl final : public ServiceControl {
 public:
  void reload_llm_backend(const std::shared_ptr<pipeline::Pipeline>&) override { calls.push_back("llm"); }
  core::Status arm_hotkeys(const std::shared_ptr<pipeline::Pipeline>&) override {
    calls.push_back("hotkeys");
    return {};
  }
  // Not recorded, so an empty `calls` says nothing about this hook.
  void install_tts_engine(const std::shared_ptr<pipeline::Pipeline>&) override {}
  std::unique_ptr<platform::KeyGrabProbe> make_key_probe() override { return nullptr; }
  std::vector<std::string> calls;
};

// Collects the one answer of a call, from whichever thread gives it.
class Answers {
 public:
  // The callback holds a bare pointer to this object, so the object has to outlive the moment the
  // answer is given.
  Respond respond() {
    return [this](Answer a) {
      std::lock_guard lock(mutex_);
      answers_.push_back(std::move(a));
      cv_.notify_all();
    };
  }
  // The text of the first answer: the JSON dump, or "error: {text}"; nullopt when none came in time.
  std::optional<std::string> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // The condition is checked before sleeping, so an answer given inside dispatch() itself is
    // found at once. The answer is left in the list: a later wait() returns the same first one,
    // and a wait that timed out can be repeated.
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [&] { return !answers_.empty(); })) return std::nullopt;
    const Answer& a = answers_.front();
    return a ? a.value().dump() : "error: " + a.error().to_string();
  }
  // Lets a test prove that a command answered once, since wait() looks at the first answer alone.
  size_t count() {
    std::lock_guard lock(mutex_);
    return answers_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Answer> answers_;
};

class DispatcherTest : public ::testing::Test {
 protected:
  // The body runs after the members below are built, so MURMELO_HOME already names this test's
  // temporary folder when the store kept between tests is reset.
  DispatcherTest() { settings::reset_settings_store_for_tests(); }
  // Runs one command as the main window. The result is "not handled" when the dispatcher refuses
  // the name, nullopt when no answer came within the 10 s default, and otherwise the answer's
  // text.
  std::optional<std::string> call(const std::string& name, json args = json::object()) {
    Answers answers;
    if (!dispatcher.dispatch({name, std::move(args), "main"}, answers.respond())) return "not handled";
    return answers.wait();
  }

  // Declaration order matters from here on: `env` reads the folder's path, `hook_calls` refers
  // into `control`, and `dispatcher` takes the state, the host and both fakes. Members are
  // destroyed in reverse, so the dispatcher goes before the host it was given.
  testing::TempDir home;
  testing::ScopedEnv env{"MURMELO_HOME", home.path().string()};
  std::shared_ptr<AppState> state =
      std::make_shared<AppState>(settings::AppSettings::defaults(), nullptr, nullptr);
  FakeHost host;
  std::shared_ptr<FakeAutostart> autostart = std::make_shared<FakeAutostart>();
  std::shared_ptr<FakeControl> control = std::make_shared<FakeControl>();
  std::vector<std::string>& hook_calls = control->calls;
  Dispatcher dispatcher{state, host, ServiceHooks{control, autostart}};
};

TEST_F(DispatcherTest, NamesAreExactAndArgumentsAreChecked) {
  // Published up front so that no case can be held back waiting for the start-up.
  state->publish_settings();
  struct Case {
    std::string name;
    json args;
    std::string answer;
  };
  // The fixture has neither a history store nor a pipeline, so "history store not ready" and
  // "pipeline not initialized" mean the arguments were accepted and the command itself ran. The
  // range cases sit one step outside: 9223372036854775808 is 2^63, one above the signed 64-bit
  // maximum, and 4294967296 is 2^32, one above the unsigned 32-bit maximum. A null optional
  // argument counts as absent. A bare `{}` makes a null JSON value rather than an empty object, so
  // commands without required arguments must accept that too.
  const std::vector<Case> cases = {
      {"get_settings ", {}, "not handled"},
      {"GET_SETTINGS", {}, "not handled"},
      {"delete_history_entry",
       {{"id", "7"}},
       "error: invalid args `id` for command `delete_history_entry`: expected a signed 64-bit integer, found "
       "a string"},
      {"delete_history_entry",
       {{"id", 9223372036854775808u}},
       "error: invalid args `id` for command `delete_history_entry`: 9223372036854775808 is above the range "
       "of a "
       "signed 64-bit integer"},
      {"delete_history_entry",
       {{"id", 1.5}},
       "error: invalid args `id` for command `delete_history_entry`: expected a signed 64-bit integer, found "
       "a "
       "fractional number"},
      {"list_history",
       {{"limit", -1}},
       "error: invalid args `limit` for command `list_history`: -1 is below the range of an unsigned 32-bit "
       "integer"},
      {"list_history",
       {{"limit", 4294967296u}},
       "error: invalid args `limit` for command `list_history`: 4294967296 is above the range of an unsigned "
       "32-bit "
       "integer"},
      // Numbers built in code can be signed however small: only their value counts.
      {"list_history", {{"limit", std::int64_t{5}}}, "error: history store not ready"},
      {"list_history",
       {{"limit", std::int64_t{4294967296}}},
       "error: invalid args `limit` for command `list_history`: 4294967296 is above the range of an unsigned "
       "32-bit integer"},
      {"list_history",
       {{"query", nullptr}, {"limit", nullptr}, {"kind", nullptr}},
       "error: history store not ready"},
      {"list_history", json::array(), "error: history store not ready"},
      {"purge_history", {}, "error: history store not ready"},
      {"start_mic_test", {}, "error: pipeline not initialized"},
      {"stop_mic_test", {}, "error: pipeline not initialized"},
      {"update_settings",
       {},
       "error: invalid args `newSettings` for command `update_settings`: command update_settings missing "
       "required "
       "key newSettings"},
      {"overlay_heartbeat", {}, "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.name, c.args), c.answer) << c.name << " " << c.args.dump();
}

TEST_F(DispatcherTest, WithoutStateEveryCommandSaysSo) {
  // The name is still recognised without a state: dispatch() returns true and the problem arrives
  // as the command's answer.
  Dispatcher bare(nullptr, host);
  Answers answers;
  ASSERT_TRUE(bare.dispatch({"get_settings", json::object(), "main"}, answers.respond()));
  EXPECT_EQ(answers.wait(),
            "error: state not managed for field `state` on command `get_settings`. You must call "
            "`.manage()` before using this command");
}

TEST_F(DispatcherTest, WindowAndProcessCommandsGoToTheShell) {
  EXPECT_EQ(call("open_main_window"), "null");
  EXPECT_EQ(host.shown, 1);
  EXPECT_EQ(call("quit_app"), "null");
  EXPECT_EQ(host.exit_codes, std::vector<int>{0});
  // Starts at the largest value, which no uptime reaches, so the comparison below passes only if
  // the command stored a fresh time.
  OVERLAY_LAST_HEARTBEAT().store(UINT64_MAX);
  EXPECT_EQ(call("overlay_heartbeat"), "null");
  EXPECT_LE(OVERLAY_LAST_HEARTBEAT().load(), core::uptime_ms());
  const json paths = json::parse(*call("app_paths"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : paths.items()) keys.push_back(k);
  EXPECT_EQ(paths["settings_file"], (home.path() / "config" / "settings.json").string());
  // Asking for the paths must not create the folders they name.
  EXPECT_FALSE(std::filesystem::exists(home.path() / "config"));
}

// The windows close (and the dispatcher with them) while async commands still wait for a worker: each is
// answered, holds what it uses, and reaches the closed windows' host no more.
TEST_F(DispatcherTest, AsyncCommandsOutliveTheDispatcherThatStartedThem) {
  state->publish_settings();
  // With a single worker, the gate task below occupies the whole pool, so both commands are
  // certain to be still queued when their dispatcher is destroyed.
  core::TaskPool pool(1);
  std::mutex gate_mutex;
  std::condition_variable gate_cv;
  bool open = false;
  pool.spawn([&] {
        std::unique_lock lock(gate_mutex);
        // The condition covers both orders: if the gate opens before the worker gets here, it
        // passes without sleeping.
        gate_cv.wait(lock, [&] { return open; });
      })
      .abandon();
  // The fixture's dispatcher is given no pool, so this test builds its own with `.tasks` set, and
  // can destroy it early.
  auto closing = std::make_unique<Dispatcher>(
      state, host, ServiceHooks{.control = control, .autostart = autostart, .tasks = &pool});
  settings::AppSettings incoming = settings::AppSettings::defaults();
  incoming.cue_sounds = true;
  Answers saved, pipeline_state;
  ASSERT_TRUE(closing->dispatch(
      {"update_settings", json{{"newSettings", json::parse(settings::render_settings_json(incoming))}},
       "main"},
      saved.respond()));
  ASSERT_TRUE(closing->dispatch({"get_pipeline_state", json::object(), "main"}, pipeline_state.respond()));
  // From here the queued commands can rely only on what they own themselves; anything borrowed
  // from the dispatcher would dangle once the worker reaches them.
  closing.reset();
  {
    // Changed under the mutex so that the worker cannot check the old value, miss the notification
    // and then sleep for good.
    std::lock_guard lock(gate_mutex);
    open = true;
  }
  gate_cv.notify_all();
  EXPECT_EQ(saved.wait(), "null");
  // The save and the new settings go through although the dispatcher is gone; only the event is
  // dropped, as the empty sink below shows.
  EXPECT_EQ(state->settings(), incoming);
  EXPECT_EQ(pipeline_state.wait(), "error: pipeline not initialized");
  EXPECT_TRUE(host.sink->events().empty());
}

TEST_F(DispatcherTest, GetSettingsWaitsUntilTheStoredSettingsArePublished) {
  Answers answers;
  ASSERT_TRUE(dispatcher.dispatch({"get_settings", json::object(), "main"}, answers.respond()));
  // Here the timeout is the expected result: the command was accepted but stays unanswered. The
  // same `answers` receives the real answer later.
  EXPECT_EQ(answers.wait(std::chrono::milliseconds(100)), std::nullopt);
  settings::AppSettings stored = settings::AppSettings::defaults();
  stored.first_run_complete = true;
  // Set before publishing, because publishing releases the waiting command, which must then find
  // the stored values and not the defaults.
  state->set_settings(stored);
  state->publish_settings();
  const auto answer = answers.wait();
  ASSERT_TRUE(answer);
  EXPECT_EQ(json::parse(*answer)["FirstRunComplete"], true);
  EXPECT_EQ(answers.count(), 1u);
  // Afterwards it answers at once, compactly, in the settings file's key order.
  EXPECT_EQ(*call("get_settings"),
            nlohmann::ordered_json::parse(settings::render_settings_json(stored)).dump());
}

TEST_F(DispatcherTest, UpdateSettingsSavesThenAppliesAndTellsTheWindows) {
  testing::LogCapture logs;
  settings::AppSettings incoming = settings::AppSettings::defaults();
  incoming.auto_start_on_login = true;
  incoming.bindings.front().display_name = "Ctrl+Alt+D";
  Answers answers;
  ASSERT_TRUE(dispatcher.dispatch(
      {"update_settings", json{{"newSettings", json::parse(settings::render_settings_json(incoming))}},
       "main"},
      answers.respond()));
  // Held back until the start-up has published what it read.
  EXPECT_EQ(answers.wait(std::chrono::milliseconds(100)), std::nullopt);
  // Releases the waiting update. The state still holds the defaults at this point, so the values
  // checked below can only come from the command.
  state->publish_settings();
  ASSERT_EQ(answers.wait(), "null");
  // The effects are checked without any further waiting, so they must all be finished by the time
  // the answer is given.
  EXPECT_EQ(state->settings(), incoming);
  EXPECT_TRUE(std::filesystem::exists(home.path() / "config" / "settings.json"));
  EXPECT_EQ(autostart->calls, std::vector<std::string>{"enable"});
  EXPECT_TRUE(hook_calls.empty());  // no pipeline yet
  const auto events = host.sink->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "settings://changed");
  // The name shown comes from the first binding, the one changed above.
  EXPECT_EQ(events[0].payload, (json{{"hotkey_display_name", "Ctrl+Alt+D"}}));

  // Second round, with the opposite values: disabling autostart fails, yet the settings are
  // already saved, so the command answers null and the failure only reaches the log. Without
  // bindings the event carries an empty name instead of being left out.
  incoming.auto_start_on_login = false;
  incoming.bindings.clear();
  EXPECT_EQ(call("update_settings", {{"newSettings", json::parse(settings::render_settings_json(incoming))}}),
            "null");
  EXPECT_EQ(autostart->calls, (std::vector<std::string>{"enable", "disable"}));
  EXPECT_TRUE(logs.contains("autostart disable failed: no autostart folder"));
  EXPECT_EQ(host.sink->events().back().payload, (json{{"hotkey_display_name", ""}}));

  // A string where the schema version belongs fails while the argument is read. Only the start of
  // the message is compared (`rfind` at position 0), so the detail after it may change.
  EXPECT_EQ(call("update_settings", {{"newSettings", {{"SchemaVersion", "13"}}}})
                .value()
                .rfind("error: invalid args `newSettings` for command `update_settings`: ", 0),
            0u);
}

TEST_F(DispatcherTest, AnOversizedUpdateIsRefusedBeforeAnythingIsSaved) {
  state->publish_settings();
  settings::AppSettings incoming = settings::AppSettings::defaults();
  // One entry more than the 10000 allowed.
  incoming.dictionary.assign(10'001, settings::DictionaryEntry{"a", "b", true});
  EXPECT_EQ(call("update_settings", {{"newSettings", json::parse(settings::render_settings_json(incoming))}}),
            "error: Dictionary has 10001 entries; at most 10000 are allowed");
  // The refusal has to come before the first effect: no file, no change in memory, no autostart
  // call.
  EXPECT_FALSE(std::filesystem::exists(home.path() / "config" / "settings.json"));
  EXPECT_EQ(state->settings(), settings::AppSettings::defaults());
  EXPECT_TRUE(autostart->calls.empty());
}

TEST_F(DispatcherTest, FailedSaveChangesNothing) {
  state->publish_settings();
  // A folder where settings.json belongs: the save cannot replace it.
  std::filesystem::create_directories(home.path() / "config" / "settings.json");
  settings::AppSettings incoming = settings::AppSettings::defaults();
  incoming.cue_sounds = true;
  const auto answer =
      call("update_settings", {{"newSettings", json::parse(settings::render_settings_json(incoming))}});
  ASSERT_TRUE(answer);
  // Only the prefix is compared, as the rest describes the file system's failure.
  EXPECT_EQ(answer->rfind("error: ", 0), 0u);
  // Saving comes first, so its failure must stop the later steps: the settings in memory,
  // autostart and the event to the windows.
  EXPECT_EQ(state->settings(), settings::AppSettings::defaults());
  EXPECT_TRUE(autostart->calls.empty());
  EXPECT_TRUE(host.sink->events().empty());
}

TEST_F(DispatcherTest, NoSaveOverASettingsFileTheStartUpCouldNotRead) {
  const auto file = home.path() / "config" / "settings.json";
  // Valid JSON on purpose: the refusal must follow from the flag given to publish_settings()
  // below, not from the file failing to parse now.
  testing::write_file(file, "{\"FirstRunComplete\": true}");
  state->publish_settings(false);
  settings::AppSettings incoming = settings::AppSettings::defaults();
  incoming.cue_sounds = true;
  const auto answer =
      call("update_settings", {{"newSettings", json::parse(settings::render_settings_json(incoming))}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer,
            "error: settings.json could not be read when murmelo started, so these settings were not saved "
            "over it; restart murmelo and try again");
  // The user's file must survive unchanged, byte for byte.
  EXPECT_EQ(testing::read_file(file), "{\"FirstRunComplete\": true}");
  EXPECT_EQ(state->settings(), settings::AppSettings::defaults());
  EXPECT_TRUE(host.sink->events().empty());
}

}  // namespace
}  // namespace murmelo::commands
