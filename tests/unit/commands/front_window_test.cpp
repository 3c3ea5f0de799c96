// Commands that act on the window in front, called from the main window: the focus goes back to the user's
// last window first; without one they fail in our words and touch nothing. From the overlay they run as
// they always did.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "commands/app_state.h"
#include "commands/dispatcher.h"
#include "platform/desktop_fake.h"
#include "recording_event_sink.h"
#include "unit/commands/dispatch_and_wait.h"
#include "unit/pipeline/pipeline_fixture.h"

namespace murmelo::commands {
namespace {

using nlohmann::json;

class Host final : public CommandHost {
 public:
  void show_main() override {}
  void exit_app(int) override {}
  std::shared_ptr<core::EventSink> event_sink() override { return sink; }
  std::shared_ptr<testing::RecordingEventSink> sink = std::make_shared<testing::RecordingEventSink>();
};

constexpr char kNoWindow[] =
    "error: There is no other window to act on: click into the window you want, then use the hotkey or try "
    "again.";

class FrontWindow : public testing::PipelineScenario {
 protected:
  FrontWindow() {
    build();
    state = std::make_shared<AppState>(settings::AppSettings::defaults(), dictionary_rules, snippet_rules);
    state->publish_settings();
    state->set_pipeline(pipeline);
  }
  ~FrontWindow() override { state->set_pipeline(nullptr); }

  std::string call(const std::string& name, json args, const std::string& label) {
    ServiceHooks hooks;
    hooks.foreign_focus = focus_back;
    Dispatcher dispatcher{state, host, hooks};
    return testing::dispatch_and_wait(dispatcher, {name, std::move(args), label});
  }

  Host host;
  std::shared_ptr<platform::FakeForeignWindowFocus> focus_back =
      std::make_shared<platform::FakeForeignWindowFocus>();
  std::shared_ptr<AppState> state;
};

TEST_F(FrontWindow, MainWindowHandsTheFocusBackOrFailsWithoutTouchingAnything) {
  struct Case {
    std::string label;
    bool has_window;
    std::string answer;
    int refocus_requests;
    bool pasted;
  } cases[] = {
      {"main", true, "null", 1, true},       // the user's window is brought back, then the text goes there
      {"main", false, kNoWindow, 1, false},  // nowhere to send it: our sentence, the clipboard untouched
      {"overlay", false, "null", 0, true},   // from the overlay the window in front is already the user's
      {"overlay", true, "null", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label + (c.has_window ? " with a window" : " without one"));
    focus_back->has_window = c.has_window;
    focus_back->requests = 0;
    injector->injected.clear();
    injector->last_write = "the user's own clipboard";
    EXPECT_EQ(call("paste_text", {{"text", "hi"}}, c.label), c.answer);
    EXPECT_EQ(focus_back->requests, c.refocus_requests);
    EXPECT_EQ(injector->injected.size(), c.pasted ? 1u : 0u);
    EXPECT_EQ(*injector->last_write, c.pasted ? "hi" : "the user's own clipboard");
  }
}

TEST_F(FrontWindow, EveryCommandOnTheWindowInFrontIsGuardedAndNoOtherIs) {
  focus_back->has_window = false;
  for (const char* name : {"paste_text", "speak_selection", "start_edit_mode", "start_pipeline"}) {
    EXPECT_EQ(call(name, {{"text", "hi"}}, "main"), kNoWindow) << name;
  }
  EXPECT_EQ(focus_back->requests, 4);
  EXPECT_EQ(focus->reads, 0);
  EXPECT_TRUE(injector->injected.empty());
  EXPECT_EQ(call("speak_clipboard", {}, "main"), "error: Nothing on the clipboard yet.");
  EXPECT_EQ(focus_back->requests, 4);
  // The pages ask for the focused program every two seconds while they are open: asking moves no focus,
  // else the main window could not be used while they are.
  EXPECT_TRUE(json::parse(call("detect_focused_app", {}, "main")).contains("exe_name"));
  EXPECT_EQ(focus_back->requests, 4);
  EXPECT_EQ(focus->reads, 1);
}

}  // namespace
}  // namespace murmelo::commands
