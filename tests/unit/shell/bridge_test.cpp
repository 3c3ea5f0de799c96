// The invoke channel without a display: a fake window host, the real dispatcher without application
// state, and a scripted update service.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/dispatcher.h"
#include "core/pool.h"
#include "shell/bridge.h"

namespace murmelo::shell {
namespace {

using nlohmann::json;

constexpr char kAppPage[] = "app://localhost/index.html#/";

// Records what the bridge did to one window. The optionals stay empty until the matching call
// arrives, so a test can tell "not called" from "called with false or zero".
struct FakeWindow {
  bool on_screen = true;
  std::optional<PixelPoint> moved_to;
  std::optional<bool> ignoring_cursor;
  std::optional<std::vector<PixelRect>> shape;  // empty: the cut was removed
  bool shown = false;
};

// Stands in for the window system: queries answer with fixed values, and actions are recorded in
// public fields that the tests read. The mutex guards the posted functions alone.
class FakeHost final : public WebHost {
 public:
  // Stores the function instead of running it, so a test decides when main-thread work happens.
  // The lock is needed because update operations post from the task pool's thread.
  void post_to_main(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(fn));
  }
  void exit_app(int code) override { exit_code = code; }
  void deliver_event_to(std::string_view label, const std::string& name,
                        const std::string& payload_json) override {
    // Flattened to "label name payload", so a test can compare the receiver, the event and its
    // order as plain strings.
    events.push_back(std::string(label) + " " + name + " " + payload_json);
  }
  void write_clipboard_text(const std::string& text) override { clipboard = text; }
  bool has_window(std::string_view label) override { return windows.contains(std::string(label)); }
  bool window_on_screen(std::string_view label) override { return at(label).on_screen; }
  void show_window(std::string_view label) override {
    // Thrown before the window is marked as shown; it imitates a host call that fails in the
    // middle of an operation.
    if (throw_on_show) throw std::runtime_error("the window system went away");
    at(label).shown = true;
  }
  // The size and position operations get their expected answers from this one frame: 380 by 72 at
  // (10, 20).
  PixelRect window_frame(std::string_view) override { return {10, 20, 380, 72}; }
  double window_scale_factor(std::string_view) override { return 2.0; }
  void move_window(std::string_view label, PixelPoint position) override { at(label).moved_to = position; }
  void set_ignore_cursor_events(std::string_view label, bool ignore) override {
    at(label).ignoring_cursor = ignore;
  }
  bool screen_composited(std::string_view) override { return composited; }
  void set_window_shape(std::string_view label, const std::vector<PixelRect>& rows) override {
    at(label).shape = rows;
  }
  // Stores an empty list rather than resetting the optional: no value means the shape was not
  // touched, an empty list means a cut was removed, and rows mean a cut was made.
  void clear_window_shape(std::string_view label) override { at(label).shape = std::vector<PixelRect>(); }
  std::optional<MonitorInfo> window_monitor(std::string_view) override { return std::nullopt; }
  PixelPoint pointer_position(std::string_view) override { return {640, 700}; }
  // A later reading than the one asked about, as when the pointer moved meanwhile.
  OverlayPointer overlay_pointer(PixelPoint at) override { return {{at.x + 1, at.y}, true, true}; }

  // Runs what was posted to the main thread so far.
  void run_posted() {
    std::vector<std::function<void()>> posted;
    {
      std::lock_guard lock(mutex_);
      // Takes the list under the lock and runs it after the lock is released. A function that
      // posts again would otherwise block on the mutex; what it posts waits for the next run.
      posted.swap(posted_);
    }
    for (auto& fn : posted) fn();
  }

  // Throws std::out_of_range for an unknown label, so an operation that reaches the host without
  // first checking has_window() shows up as an exception.
  FakeWindow& at(std::string_view label) { return windows.at(std::string(label)); }

  std::map<std::string, FakeWindow> windows;
  bool composited = false;
  bool throw_on_show = false;
  std::optional<int> exit_code;
  std::string clipboard;
  std::vector<std::string> events;

 private:
  std::mutex mutex_;
  std::vector<std::function<void()>> posted_;
};

// Does nothing; it exists because the dispatcher's constructor needs a command host.
class NoCommandHost final : public commands::CommandHost {
 public:
  void show_main() override {}
  void exit_app(int) override {}
  std::shared_ptr<core::EventSink> event_sink() override { return nullptr; }
};

// One call's answer as the page would get it: {"ok": value} or {"err": text}, taken once.
class Answer {
 public:
  // The bridge owns the reply while the test keeps the Answer. Shared ownership lets an answer
  // arrive from another thread, even after wait() has given up.
  class Reply final : public InvokeReply {
   public:
    explicit Reply(std::shared_ptr<Answer> to) : to_(std::move(to)) {}
    void give(commands::Answer answer) override { to_->set(std::move(answer)); }

   private:
    std::shared_ptr<Answer> to_;
  };

  void set(commands::Answer answer) {
    std::lock_guard lock(mutex_);
    // Counts every answer instead of refusing a second one, so that a double reply can be detected
    // through given().
    ++given_;
    value_ = answer ? json{{"ok", json::parse(answer->dump())}} : json{{"err", answer.error().to_string()}};
    cv_.notify_all();
  }
  // Waits for the answer (update operations answer from the task pool).
  json wait() {
    std::unique_lock lock(mutex_);
    // The predicate covers an answer that came before the wait began. If none comes within 10
    // seconds, the value is still null and the caller's comparison fails instead of hanging.
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return given_ > 0; });
    return value_;
  }
  int given() {
    std::lock_guard lock(mutex_);
    return given_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int given_ = 0;
  json value_;
};

// Replaces the update service: check() returns whatever the test put in next_check and records its
// arguments, while install() reports a fixed run of progress without downloading anything.
class ScriptedUpdates final : public UpdateService {
 public:
  core::Result<std::optional<ReleaseEntry>> check(const UpdaterConfig&, std::string_view running,
                                                  std::chrono::milliseconds timeout) override {
    checked_with = {std::string(running), timeout};
    return next_check;
  }
  core::Status install(const UpdaterConfig&, const ReleaseEntry& entry, std::string_view,
                       const std::filesystem::path&,
                       const std::function<void(const UpdateProgress&)>& progress) override {
    installed = entry.version;
    // The second field is the total size and the third the size of a chunk: the two 300s reach the
    // page as contentLength and chunkLength.
    progress({UpdateProgress::Kind::Started, 300, 0});
    progress({UpdateProgress::Kind::Progress, std::nullopt, 300});
    progress({UpdateProgress::Kind::Finished, std::nullopt, 0});
    return {};
  }

  // By default a check succeeds and finds nothing newer. An Error in its place means the check
  // failed, which the bridge must treat differently.
  core::Result<std::optional<ReleaseEntry>> next_check = std::optional<ReleaseEntry>();
  std::optional<std::pair<std::string, std::chrono::milliseconds>> checked_with;
  std::optional<std::string> installed;
};

AppConfig test_config() {
  AppConfig config;
  config.identity.version = "0.4.1";
  config.capabilities.windows = {"main", "overlay"};
  // Grants every operation the bridge knows, so a policy refusal in these tests comes from the
  // window label or from a name outside the table.
  for (const auto& [op, spec] : Bridge::operation_table()) {
    config.capabilities.operations.insert("shell:" + op);
  }
  // Granted although the table has no such operation; without this the policy would refuse the
  // name before the unknown-operation answer could be reached.
  config.capabilities.operations.insert("shell:made_up");
  return config;
}

// Wires a real Bridge and Dispatcher to the fakes. Tests send calls through call() or call_raw()
// and then look at the host or the update service for the effects.
class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest() {
    // Indexing the map creates the window with its defaults: on screen and otherwise untouched.
    host_->windows["main"];
    host_->windows["overlay"];
  }

  json call(const std::string& label, const std::string& cmd, const json& args = json::object(),
            std::optional<std::string_view> uri = kAppPage) {
    return call_raw(label, json{{"cmd", cmd}, {"args", args}}.dump(), uri);
  }
  // Passes the message on unchanged, so tests can send missing or malformed text that call() could
  // not build.
  json call_raw(const std::string& label, std::optional<std::string_view> message,
                std::optional<std::string_view> uri = kAppPage) {
    auto answer = std::make_shared<Answer>();
    bridge_.handle_invoke(label, uri, message, std::make_unique<Answer::Reply>(answer));
    json got = answer->wait();
    // Checked after the wait, so a call that answered twice by then fails here even if its value
    // was right.
    EXPECT_EQ(answer->given(), 1);
    return got;
  }

  // Declaration order matters: the dispatcher refers to the command host and the bridge takes
  // nearly all the others, so the bridge comes last and is destroyed first.
  AppConfig config_ = test_config();
  std::shared_ptr<FakeHost> host_ = std::make_shared<FakeHost>();
  std::shared_ptr<ScriptedUpdates> updates_ = std::make_shared<ScriptedUpdates>();
  NoCommandHost command_host_;
  // The null state is deliberate: a command that gets as far as the dispatcher answers "state not
  // managed", which shows where it was routed.
  commands::Dispatcher dispatcher_{nullptr, command_host_};
  core::TaskPool tasks_{1};
  Bridge bridge_{config_, host_, dispatcher_, BridgeOptions{tasks_, updates_, nullptr}};
};

TEST_F(BridgeTest, ForeignPagesAndMalformedCallsAreRefused) {
  struct Case {
    std::optional<std::string_view> uri;
    std::optional<std::string_view> message;
    std::string error;
  };
  // The table below holds string views into this string, so it has to outlive the cases.
  const std::string show = R"({"cmd":"shell:window_show","args":{}})";
  // The origin is judged first: a valid call from a foreign page gets the origin refusal. The
  // shell: prefix is case-sensitive, so "Shell:window_show" is looked up as an ordinary command
  // and not found.
  const Case cases[] = {
      {std::nullopt, show, kForeignOriginRefusal},
      {"http://localhost/index.html", show, kForeignOriginRefusal},
      {"app://localhost.evil/index.html", show, kForeignOriginRefusal},
      {"about:blank", R"({"cmd":"app_paths"})", kForeignOriginRefusal},
      {kAppPage, std::nullopt, "an invoke needs a command name"},
      {kAppPage, "not json", "an invoke needs a command name"},
      {kAppPage, R"(["shell:window_show"])", "an invoke needs a command name"},
      {kAppPage, R"({"cmd":3})", "an invoke needs a command name"},
      {kAppPage, R"({"args":{}})", "an invoke needs a command name"},
      {kAppPage, R"({"cmd":"no_such_command"})", "Command no_such_command not found"},
      {kAppPage, R"({"cmd":"Shell:window_show"})", "Command Shell:window_show not found"},
  };
  for (const Case& c : cases) {
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(call_raw("main", c.message, c.uri), (json{{"err", c.error}}))
        << c.uri.value_or("-") << " " << c.message.value_or("-");
  }
  EXPECT_FALSE(host_->at("main").shown);
  // A known command goes on to the dispatcher, which has no state here.
  EXPECT_NE(call("main", "get_settings")["err"].get<std::string>().find("state not managed"),
            std::string::npos);
}

TEST_F(BridgeTest, PolicyGrantsTheListedOperationsToTheListedWindows) {
  EXPECT_EQ(call("main", "shell:app_version"), (json{{"ok", "0.4.1"}}));
  EXPECT_EQ(call("settings", "shell:app_version"),
            (json{{"err", "the access policy does not allow shell:app_version from this window"}}));
  // The name is not in the operation table, yet the answer is the policy's refusal, so the policy
  // is consulted before the name is looked up.
  EXPECT_EQ(call("main", "shell:window_minimize"),
            (json{{"err", "the access policy does not allow shell:window_minimize from this window"}}));
  EXPECT_EQ(call("main", "shell:made_up"), (json{{"err", "unknown shell operation shell:made_up"}}));
  // The calling window is asked for before the name: a window that is gone says so.
  host_->windows.erase("overlay");
  EXPECT_EQ(call("overlay", "shell:made_up"), (json{{"err", "the calling window is gone"}}));
}

TEST_F(BridgeTest, WindowOperationsCheckTheWindowAndTheirArguments) {
  struct Case {
    std::string label;
    std::string op;
    json args;
    json answer;
  };
  host_->windows["hidden"].on_screen = false;
  // The bridge already exists at this point. The new labels count because it reads this same
  // configuration; with a private copy, both would be refused by the policy.
  config_.capabilities.windows.insert({"hidden", "gone"});
  const json ok_null = {{"ok", nullptr}};
  // The cases run in order against one host, and the checks after the loop read the combined
  // result. Rows with two things wrong pin which check comes first: "gone" also has a bad `x`, but
  // the missing window is reported.
  const Case cases[] = {
      // The window first, then the arguments, then whether it is on screen (arguments first for the
      // cursor switch).
      {"gone", "window_set_position", {{"x", "1"}}, {{"err", "the calling window is gone"}}},
      {"main", "window_set_position", {{"x", "1"}, {"y", 2}}, {{"err", "`x` must be a number"}}},
      {"main", "window_set_position", {{"x", 1}}, {{"err", "`y` must be a number"}}},
      {"main", "window_set_position", json::array(), {{"err", "`x` must be a number"}}},
      {"main", "window_ignore_cursor_events", {{"ignore", 1}}, {{"err", "`ignore` must be a boolean"}}},
      {"hidden", "window_ignore_cursor_events", {{"ignore", "x"}}, {{"err", "`ignore` must be a boolean"}}},
      {"hidden", "window_ignore_cursor_events", {{"ignore", true}}, {{"err", "the window is not on screen"}}},
      {"hidden", "window_outer_size", json::object(), {{"err", "the window is not on screen"}}},
      {"hidden", "window_outer_position", json::object(), {{"err", "the window is not on screen"}}},
      // Kept for the window's first frame.
      {"hidden",
       "window_set_shape",
       {{"x", 0}, {"y", 0}, {"width", 10}, {"height", 4}, {"radius", 2}},
       ok_null},
      {"main",
       "window_set_shape",
       {{"x", 0}, {"y", 0}, {"width", 10}, {"height", 4}},
       {{"err", "`radius` must be a number"}}},
      {"main", "clipboard_write_text", {{"text", 5}}, {{"err", "`text` must be a string"}}},
      // Not a window operation: works for a label without a window.
      {"gone", "clipboard_write_text", {{"text", "hello"}}, ok_null},
      {"main", "window_outer_size", json::object(), {{"ok", {{"width", 380}, {"height", 72}}}}},
      {"main", "window_outer_position", json::object(), {{"ok", {{"x", 10}, {"y", 20}}}}},
      {"main", "window_scale_factor", json::object(), {{"ok", 2.0}}},
      {"main", "window_set_position", {{"x", 10.7}, {"y", -20}}, ok_null},
      {"main", "window_ignore_cursor_events", {{"ignore", true}}, ok_null},
      {"main", "window_show", json::object(), ok_null},
      {"main", "current_monitor", json::object(), ok_null},
      {"main", "cursor_position", json::object(), {{"ok", {{"x", 640}, {"y", 700}}}}},
      {"overlay",
       "cursor_position",
       json::object(),
       {{"ok", {{"x", 641}, {"y", 700}, {"within_reach", true}, {"resting", true}}}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call(c.label, "shell:" + c.op, c.args), c.answer) << c.label << " " << c.op << " " << c.args;
  }
  EXPECT_EQ(host_->clipboard, "hello");
  const FakeWindow& main = host_->at("main");
  // 10.7 lost its fraction on the way to a pixel position.
  EXPECT_EQ(main.moved_to, (PixelPoint{10, -20}));
  EXPECT_EQ(main.ignoring_cursor, true);
  EXPECT_TRUE(main.shown);
  // The one shape call from this window lacked `radius`, so it must have left no trace. For
  // "hidden" it is the reverse: its cursor switch was refused and its shape accepted.
  EXPECT_FALSE(main.shape);
  EXPECT_FALSE(host_->at("hidden").ignoring_cursor);
  EXPECT_TRUE(host_->at("hidden").shape);
}

// Positions beyond what an int holds are refused, not converted: 3e9 once moved the window to -2^31.
TEST_F(BridgeTest, AWindowPositionOutsideThePixelRangeIsRefused) {
  struct Case {
    // Kept as text because values such as 1e999 have to reach the parser exactly as written.
    std::string x;  // as the page's JSON carries it
    std::optional<int> moved_to;
    std::string error;
  };
  // Fractions are cut toward zero: 10.7 gives 10 and -10.7 gives -10, not -11. That is why
  // 2147483647.9 still fits, while 2147483648 is one too many.
  const Case cases[] = {
      {"640", 640, ""},
      {"-1920", -1920, ""},
      {"10.7", 10, ""},
      {"-10.7", -10, ""},
      {"2147483647", 2147483647, ""},
      {"-2147483648", -2147483648, ""},
      {"2147483647.9", 2147483647, ""},
      {"2147483648", std::nullopt, "`x` is 2147483648, outside the pixel range -2147483648 to 2147483647"},
      {"-2147483649", std::nullopt, "`x` is -2147483649, outside the pixel range -2147483648 to 2147483647"},
      {"3e9", std::nullopt, "`x` is 3000000000, outside the pixel range -2147483648 to 2147483647"},
      {"-3e9", std::nullopt, "`x` is -3000000000, outside the pixel range -2147483648 to 2147483647"},
      // A page's NaN and infinities travel as null; a literal beyond a double never gets past the parse.
      {"null", std::nullopt, "`x` must be a number"},
      {"1e999", std::nullopt, ""},
      {"-1e999", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    // Clears the previous case's move, which could otherwise pass for this one's or make a refusal
    // look like a move.
    host_->at("main").moved_to.reset();
    const json answer =
        call_raw("main", R"({"cmd":"shell:window_set_position","args":{"x":)" + c.x + R"(,"y":5}})");
    if (c.moved_to) {
      EXPECT_EQ(answer, (json{{"ok", nullptr}})) << c.x;
      EXPECT_EQ(host_->at("main").moved_to, (PixelPoint{*c.moved_to, 5})) << c.x;
    } else {
      // Must stop the test if the key is absent, since reading a missing key from a const json
      // object is undefined.
      ASSERT_TRUE(answer.contains("err")) << c.x;
      // An empty text means that any error will do; the two overflowing literals leave the wording
      // open.
      if (!c.error.empty()) {
        EXPECT_EQ(answer["err"], c.error) << c.x;
      }
      EXPECT_FALSE(host_->at("main").moved_to) << c.x;
    }
  }
}

TEST_F(BridgeTest, TheShapeIsCutOnlyWithoutACompositingManager) {
  const json box = {{"x", 0}, {"y", 0}, {"width", 10}, {"height", 4}, {"radius", 2}};
  EXPECT_EQ(call("overlay", "shell:window_set_shape", box), (json{{"ok", nullptr}}));
  ASSERT_TRUE(host_->at("overlay").shape);
  // Compares the number of rows with what rounded_box_rows() gives for the same box; the rows
  // themselves are checked in the geometry tests.
  EXPECT_EQ(host_->at("overlay").shape->size(), rounded_box_rows({0, 0, 10, 4}, 2).size());
  // With one, the arguments are not even read: any cut goes.
  host_->composited = true;
  EXPECT_EQ(call("overlay", "shell:window_set_shape", json::object()), (json{{"ok", nullptr}}));
  ASSERT_TRUE(host_->at("overlay").shape);
  // The cut made above has been replaced by an empty list, which only clear_window_shape() or a
  // shape without rows would leave.
  EXPECT_TRUE(host_->at("overlay").shape->empty());
}

TEST_F(BridgeTest, TheOfferedUpdateIsKeptForTheInstall) {
  EXPECT_EQ(call("main", "shell:update_download_and_install"),
            (json{{"err", "no update has been found to install"}}));

  ReleaseEntry offered;
  offered.version = "0.5.0";
  offered.notes = "faster";
  offered.raw = {{"version", "0.5.0"}};
  updates_->next_check = std::optional<ReleaseEntry>(offered);
  // The page sees other names than the entry uses: notes arrive as body and raw as raw_json. The
  // date was not set, so it is null.
  EXPECT_EQ(call("main", "shell:update_check", {{"timeoutMs", 250}}),
            (json{{"ok",
                   {{"current_version", "0.4.1"},
                    {"version", "0.5.0"},
                    {"date", nullptr},
                    {"body", "faster"},
                    {"raw_json", {{"version", "0.5.0"}}}}}}));
  EXPECT_EQ(updates_->checked_with, std::make_pair(std::string("0.4.1"), std::chrono::milliseconds(250)));
  ASSERT_TRUE(bridge_.pending_update());
  EXPECT_EQ(bridge_.pending_update()->version, "0.5.0");

  // A failed check leaves the offer as it was.
  updates_->next_check = core::Error("the update check timed out");
  // A timeout that is not a number does not fail the call; the default of 8000 ms checked below is
  // used instead.
  EXPECT_EQ(call("main", "shell:update_check", {{"timeoutMs", "soon"}}),
            (json{{"err", "the update check timed out"}}));
  EXPECT_EQ(updates_->checked_with->second, std::chrono::milliseconds(8000));
  ASSERT_TRUE(bridge_.pending_update());

  // The install takes the kept entry; its progress reaches the calling window's page on the main thread.
  EXPECT_EQ(call("overlay", "shell:update_download_and_install"), (json{{"ok", nullptr}}));
  EXPECT_EQ(updates_->installed, "0.5.0");
  // The install has already answered, yet no event was delivered: progress is queued for the main
  // thread, not sent from the pool's thread.
  EXPECT_TRUE(host_->events.empty());
  host_->run_posted();
  EXPECT_EQ(host_->events,
            (std::vector<std::string>{
                R"(overlay shell://update-progress {"data":{"contentLength":300},"event":"Started"})",
                R"(overlay shell://update-progress {"data":{"chunkLength":300},"event":"Progress"})",
                R"(overlay shell://update-progress {"event":"Finished"})"}));

  // A check that finds nothing newer forgets the offer.
  updates_->next_check = std::optional<ReleaseEntry>();
  EXPECT_EQ(call("main", "shell:update_check"), (json{{"ok", nullptr}}));
  EXPECT_FALSE(bridge_.pending_update());
  EXPECT_EQ(call("main", "shell:update_download_and_install"),
            (json{{"err", "no update has been found to install"}}));
}

TEST_F(BridgeTest, ACallLeftWithoutAnAnswerIsRejectedOnce) {
  host_->throw_on_show = true;
  auto answer = std::make_shared<Answer>();
  // Calls the bridge directly because call() would let the exception escape before the answer
  // could be read. The exception still reaches the caller, and the page gets a general message
  // without the exception's text.
  EXPECT_THROW(bridge_.handle_invoke("main", kAppPage, R"({"cmd":"shell:window_show"})",
                                     std::make_unique<Answer::Reply>(answer)),
               std::runtime_error);
  EXPECT_EQ(answer->wait(), (json{{"err", "the command ended without an answer"}}));
  EXPECT_EQ(answer->given(), 1);
}

}  // namespace
}  // namespace murmelo::shell
