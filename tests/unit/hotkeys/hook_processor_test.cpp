/*
 * Feeds made-up key events to a HookProcessor and checks two results: whether each key is
 * swallowed or passed, and which hotkey events reach the channel. Hook bundles a processor with
 * its own state, clocks and flags, and run turns a list of steps into a string of verdict letters.
 * While doing so it models the keys held down and compares typed first presses with the grabs in
 * force, and Hook's destructor fails the test on any mismatch. State carries over between runs, so
 * a test can pause, start a capture or swap bindings in the middle of a keystroke.
 */
#include "hotkeys/hook_processor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace murmelo::hotkeys {
namespace vk = platform::vk;
namespace modbit = platform::modbit;
namespace {

constexpr std::uint32_t kR = 0x52;
constexpr std::uint32_t kA = 0x41;

// The injected flag marks a key sent by a program instead of typed. dn and up leave it false; fake
// sets it.
struct Step {
  std::uint32_t vk;
  bool down;
  bool injected = false;
};
Step dn(std::uint32_t k) { return {k, true}; }
Step up(std::uint32_t k) { return {k, false}; }
Step fake(std::uint32_t k, bool down) { return {k, down, true}; }

// One hook with its own state, channel and flags.
struct Hook {
  explicit Hook(std::vector<BindingSpec> specs) {
    auto [tx, rx] = core::make_bounded<HotkeyEvent>(kHotkeyChannelCapacity);
    receiver = std::move(rx);
    // The test keeps a share of the state it puts in the cell, so it can inspect the engaged
    // toggle or replace bindings while the processor is using them.
    state = std::make_shared<HookState>(std::move(tx), build_hook_bindings(specs));
    cell.set(state);
  }

  // Runs the steps; one letter per step: S swallowed, P passed. Every typed press is also held against
  // the grabs in force before it, since X gives a key to the hook instead of the window only by a grab made
  // in advance: a swallowed press must be grabbed, a passed one must not.
  std::string run(const std::vector<Step>& steps) {
    std::string verdicts;
    for (const auto& s : steps) {
      // Repeats are left out of the grab check because the modifiers may have changed since the
      // first press. With Ctrl+R bound, R repeats stay swallowed after Shift goes down, although
      // no grab covers Ctrl+Shift+R.
      const bool first_press = s.down && !held.count(s.vk);
      // Asked before process runs, because handling a key can change the grabs: once Esc has ended
      // an engaged toggle, the Esc grab is gone.
      const bool grabbed = is_grabbed(s.vk);
      auto v = processor.process({s.vk, s.down, s.injected, ++time_ms});
      verdicts += v == KeyVerdict::Swallow ? 'S' : 'P';
      if (first_press && !s.injected && grabbed != (v == KeyVerdict::Swallow)) {
        // The letter for this step is already appended, so the size is its number counted from 1.
        grab_faults.push_back("step " + std::to_string(verdicts.size()) +
                              (grabbed ? " grabbed" : " not grabbed") + " but " +
                              (v == KeyVerdict::Swallow ? "swallowed" : "passed"));
      }
      // Updated after the check, so a modifier's own press does not count as a modifier held with
      // it.
      if (s.down) {
        held.insert(s.vk);
      } else {
        held.erase(s.vk);
      }
    }
    return verdicts;
  }

  // Whether a grab in force covers a press of `key` with the modifiers held now (injected ones count: the
  // X server's state has them).
  bool is_grabbed(std::uint32_t key) const {
    auto any = [&](std::initializer_list<std::uint32_t> keys) {
      return std::any_of(keys.begin(), keys.end(), [&](std::uint32_t k) { return held.count(k) != 0; });
    };
    // Left, right and neutral keys fold into one bit, so the bit stays set while either side is
    // still down.
    std::uint32_t mods = 0;
    if (any({vk::kMenu, vk::kLMenu, vk::kRMenu})) mods |= modbit::kAlt;
    if (any({vk::kControl, vk::kLControl, vk::kRControl})) mods |= modbit::kCtrl;
    if (any({vk::kShift, vk::kLShift, vk::kRShift})) mods |= modbit::kShift;
    if (any({vk::kLWin, vk::kRWin})) mods |= modbit::kWin;
    const auto grabs = processor.grabs();
    return std::any_of(grabs.begin(), grabs.end(), [&](const platform::KeyGrab& g) {
      // The mask must match exactly unless the grab takes any modifiers. Ctrl+R does not cover
      // Ctrl+Shift+R, while a Caps Lock binding covers the key whatever else is held.
      return g.vk == key && (g.any_modifiers || g.modifiers == mods);
    });
  }

  // Empties the channel, so a call returns what came since the last one, over several runs if need
  // be.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    while (auto e = receiver.try_recv()) out.push_back(to_string(e.value()));
    return out;
  }

  HookStateCell cell;
  HookClocks clocks;
  std::atomic<bool> paused{false};
  std::atomic<bool> speaking{false};
  // Takes the cell, the clocks and the addresses of the two flags, so those members must be
  // declared above it. A test changes a flag and the next key sees it.
  HookProcessor processor{cell, clocks, HookFlags{&paused, &speaking}};
  core::Receiver<HotkeyEvent> receiver;
  std::shared_ptr<HookState> state;
  // Goes on rising from one run to the next; the first event is stamped 1001.
  std::uint32_t time_ms = 1000;
  std::set<std::uint32_t> held;          // keys down on the X server, typed or injected
  std::vector<std::string> grab_faults;  // presses whose grab disagrees with their verdict

  // Checked here so that each test using a Hook gets the grab comparison without asking for it,
  // even when an assertion leaves the body early.
  ~Hook() { EXPECT_EQ(grab_faults, std::vector<std::string>{}); }
};

// A key of 0 makes a modifier-only binding, which fires when its last modifier goes down and lets
// the keys pass. The last field is true for push-to-talk, which sends Released when the chord
// ends, and false for a toggle, whose key-up sends nothing.
const BindingSpec kCtrlWinPtt{0x400A, 0, settings::HotkeyAction::Dictate, true};
const BindingSpec kCtrlShiftAltRToggle{0x4007, kR, settings::HotkeyAction::ReadSelection, false};
const BindingSpec kCtrlRPtt{modbit::kCtrl, kR, settings::HotkeyAction::Dictate, true};
const BindingSpec kDictateToggle{modbit::kCtrl | modbit::kAlt, 0x44, settings::HotkeyAction::Dictate, false};
const BindingSpec kEditToggle{modbit::kCtrl | modbit::kAlt, 0x45, settings::HotkeyAction::EditMode, false};

// A trigger key is swallowed as a whole keystroke while its modifiers pass. For Ctrl+R with Ctrl
// let go first, the verdicts are P, S, P, S: Ctrl's release ends the chord, but R's release is
// still kept back because the window never saw R go down.
TEST(HookProcessor, MatchesBindingsByTheirModes) {
  struct Case {
    const char* name;
    std::vector<BindingSpec> bindings;
    std::vector<Step> steps;
    std::string verdicts;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"ctrl+win push-to-talk fires on the completing key and ends on the first modifier up",
       {kCtrlWinPtt},
       {dn(vk::kLControl), dn(vk::kLWin), dn(kA), up(kA), up(vk::kLWin), up(vk::kLControl)},
       "PPPPPP",
       {"Pressed(Dictate)", "Released(Dictate)"}},
      {"right-hand modifiers count as well",
       {kCtrlWinPtt},
       {dn(vk::kRWin), dn(vk::kRControl), up(vk::kRControl), up(vk::kRWin)},
       "PPPP",
       {"Pressed(Dictate)", "Released(Dictate)"}},
      {"shift held spoils the chord",
       {kCtrlWinPtt},
       {dn(vk::kLShift), dn(vk::kLControl), dn(vk::kLWin), up(vk::kLWin), up(vk::kLControl), up(vk::kLShift)},
       "PPPPPP",
       {}},
      {"ctrl+shift+alt+r toggle: press, repeats and release swallowed, one Pressed",
       {kCtrlShiftAltRToggle},
       {dn(vk::kLControl), dn(vk::kLShift), dn(vk::kLMenu), dn(kR), dn(kR), dn(kR), up(kR)},
       "PPPSSSS",
       {"Pressed(ReadSelection)"}},
      {"the same chord with win held passes and sends nothing",
       {kCtrlShiftAltRToggle},
       {dn(vk::kLWin), dn(vk::kLControl), dn(vk::kLShift), dn(vk::kLMenu), dn(kR), up(kR)},
       "PPPPPP",
       {}},
      {"ctrl released before the key: Released on ctrl up, which passes; the key's up follows its press",
       {kCtrlRPtt},
       {dn(vk::kLControl), dn(kR), up(vk::kLControl), up(kR)},
       "PSPS",
       {"Pressed(Dictate)", "Released(Dictate)"}},
      {"trigger repeats stay swallowed once another modifier is down",
       {kCtrlRPtt},
       {dn(vk::kLControl), dn(kR), dn(vk::kLShift), dn(kR), dn(kR), up(kR)},
       "PSPSSS",
       {"Pressed(Dictate)", "Released(Dictate)"}},
      {"caps lock push-to-talk never reaches the system",
       {{0, vk::kCapital, settings::HotkeyAction::Dictate, true}},
       {dn(vk::kCapital), dn(vk::kCapital), up(vk::kCapital)},
       "SSS",
       {"Pressed(Dictate)", "Released(Dictate)"}},
      {"caps lock toggle: no Released",
       {{0, vk::kCapital, settings::HotkeyAction::Dictate, false}},
       {dn(vk::kCapital), up(vk::kCapital)},
       "SS",
       {"Pressed(Dictate)"}},
      {"right alt alone, whatever else is held",
       {{0, vk::kRMenu, settings::HotkeyAction::EditMode, true}},
       {dn(vk::kLShift), dn(vk::kRMenu), up(vk::kRMenu), up(vk::kLShift)},
       "PSSP",
       {"Pressed(EditMode)", "Released(EditMode)"}},
      {"injected keys match nothing and change no flag",
       {kCtrlWinPtt},
       {fake(vk::kLControl, true), fake(vk::kLWin, true), dn(vk::kLControl), fake(0x56, true),
        fake(0x56, false), fake(vk::kLControl, false), fake(vk::kLWin, false), up(vk::kLControl)},
       "PPPPPPPP",
       {}},
      {"several bindings fire on one event",
       {kCtrlWinPtt, {0x400A, 0, settings::HotkeyAction::StopSpeaking, false}},
       {dn(vk::kLControl), dn(vk::kLWin), up(vk::kLWin)},
       "PPP",
       {"Pressed(Dictate)", "Pressed(StopSpeaking)", "Released(Dictate)"}},
      {"a modifier-only chord without modifiers is refused when armed",
       {{0x4000, 0, settings::HotkeyAction::Dictate, true}},
       {dn(kA), up(kA)},
       "PP",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Hook per case keeps held keys and engaged bindings from leaking into the next.
    // Events are read after the last step, so their order and number are checked, not the step
    // that sent them.
    Hook hook(c.bindings);
    EXPECT_EQ(hook.run(c.steps), c.verdicts);
    EXPECT_EQ(hook.events(), c.events);
  }
}

TEST(HookProcessor, EscStopsAnEngagedToggleAndKeepsItsWholeKeystroke) {
  Hook hook({kDictateToggle});
  EXPECT_EQ(
      hook.run({dn(vk::kLControl), dn(vk::kLMenu), dn(0x44), up(0x44), up(vk::kLMenu), up(vk::kLControl)}),
      "PPSSPP");
  // Letting go of the chord does not disengage a toggle; it stays until Esc or a second press of
  // the chord.
  EXPECT_EQ(hook.state->engaged_toggle(), settings::HotkeyAction::Dictate);
  EXPECT_TRUE(hook.processor.wants_escape());
  // Held Esc: press, repeats and release are all kept from the window.
  EXPECT_EQ(hook.run({dn(vk::kEscape), dn(vk::kEscape), dn(vk::kEscape), up(vk::kEscape)}), "SSSS");
  // Three Esc downs send a single Released, so the repeats are only kept back and do not stop
  // anything again.
  EXPECT_EQ(hook.events(), (std::vector<std::string>{"Pressed(Dictate)", "Released(Dictate)"}));
  EXPECT_FALSE(hook.state->engaged_toggle());
  EXPECT_FALSE(hook.processor.wants_escape());
  // The next Esc is an ordinary key.
  EXPECT_EQ(hook.run({dn(vk::kEscape), up(vk::kEscape)}), "PP");
}

TEST(HookProcessor, EscUpWhilePausedClearsTheMark) {
  Hook hook({kDictateToggle});
  // Engages the toggle by hand, without a chord, so the only key in play is Esc.
  hook.state->update_engaged_toggle([](auto& t) { t = settings::HotkeyAction::Dictate; });
  EXPECT_EQ(hook.run({dn(vk::kEscape)}), "S");
  hook.paused = true;
  // The down was swallowed before the pause, so the up must be too, or the window would get an up
  // without a down.
  EXPECT_EQ(hook.run({up(vk::kEscape)}), "S");
  hook.paused = false;
  // A mark left set here would outlive its keystroke, and the ordinary Esc below could lose its
  // release.
  EXPECT_FALSE(hook.state->swallow_esc_up.load());
  EXPECT_EQ(hook.run({dn(vk::kEscape), up(vk::kEscape)}), "PP");
}

TEST(HookProcessor, EscWhileSpeakingStopsSpeechAndPasses) {
  Hook hook({});
  hook.speaking = true;
  // No toggle is engaged, so Esc is not grabbed and must pass; the stop is sent alongside it. The
  // release adds no second event.
  EXPECT_EQ(hook.run({dn(vk::kEscape), up(vk::kEscape)}), "PP");
  EXPECT_EQ(hook.events(), (std::vector<std::string>{"Pressed(StopSpeaking)"}));
}

TEST(HookProcessor, ToggleBookkeeping) {
  Hook hook({kDictateToggle, kEditToggle});
  auto press = [&](std::uint32_t key) {
    hook.run({dn(vk::kLControl), dn(vk::kLMenu), dn(key), up(key), up(vk::kLMenu), up(vk::kLControl)});
    return hook.state->engaged_toggle();
  };
  // The slot holds one action at a time. Over these four presses it goes from empty to Dictate,
  // stays Dictate, is emptied, then takes EditMode.
  EXPECT_EQ(press(0x44), settings::HotkeyAction::Dictate);
  EXPECT_EQ(press(0x45), settings::HotkeyAction::Dictate);  // the other action leaves it
  EXPECT_EQ(press(0x44), std::nullopt);
  EXPECT_EQ(press(0x45), settings::HotkeyAction::EditMode);
}

TEST(HookProcessor, PausedPassesPressesButStillReleasesWhatWasPressed) {
  Hook hook({kCtrlRPtt, kCtrlWinPtt});
  EXPECT_EQ(hook.run({dn(vk::kLControl), dn(kR)}), "PS");
  hook.paused = true;
  // Nothing new starts while paused, and the flags are not set by presses.
  EXPECT_EQ(hook.run({dn(vk::kLWin), up(vk::kLWin)}), "PP");
  // R's release is swallowed like its press and ends the push-to-talk begun before the pause.
  // Ctrl's release then finds nothing engaged and adds no second Released.
  EXPECT_EQ(hook.run({up(kR), up(vk::kLControl)}), "SP");
  EXPECT_EQ(hook.events(), (std::vector<std::string>{"Pressed(Dictate)", "Released(Dictate)"}));
}

TEST(HookProcessor, PausedGivesEveryKeyBackAndResumeTakesTheBoundOnesAgain) {
  const BindingSpec caps{0, vk::kCapital, settings::HotkeyAction::ReadClipboard, true};
  Hook hook({kCtrlRPtt, caps, kDictateToggle});
  // Each entry is key, modifiers, any modifiers. Chords ask for an exact mask, while the single
  // key is grabbed with whatever is held. The comparison depends on order, so grabs must follow
  // the order of the bindings.
  const std::vector<platform::KeyGrab> bound = {
      {kR, modbit::kCtrl, false}, {vk::kCapital, 0, true}, {0x44, modbit::kCtrl | modbit::kAlt, false}};
  EXPECT_EQ(hook.processor.grabs(), bound);
  hook.state->update_engaged_toggle([](auto& t) { t = settings::HotkeyAction::Dictate; });
  auto with_esc = bound;
  // Esc is grabbed only while a toggle is engaged, and its entry comes after the bound keys.
  with_esc.push_back({vk::kEscape, 0, true});
  EXPECT_EQ(hook.processor.grabs(), with_esc);

  hook.paused = true;
  EXPECT_EQ(hook.processor.grabs(), std::vector<platform::KeyGrab>{});
  EXPECT_EQ(hook.run({dn(vk::kLControl), dn(kR), up(kR), up(vk::kLControl), dn(vk::kCapital),
                      up(vk::kCapital), dn(vk::kEscape), up(vk::kEscape)}),
            "PPPPPPPP");
  // The Esc pressed during the pause went to the window and must not have ended the toggle, which
  // is why Esc is grabbed again on resume.
  EXPECT_EQ(hook.state->engaged_toggle(), settings::HotkeyAction::Dictate);

  hook.paused = false;
  EXPECT_EQ(hook.processor.grabs(), with_esc);
  // Ctrl passes, R is swallowed down and up, Ctrl's release passes, and both halves of Esc are
  // swallowed. That Esc ends the toggle, so only the bound grabs are left.
  EXPECT_EQ(
      hook.run({dn(vk::kLControl), dn(kR), up(kR), up(vk::kLControl), dn(vk::kEscape), up(vk::kEscape)}),
      "PSSPSS");
  EXPECT_EQ(hook.processor.grabs(), bound);
}

TEST(HookProcessor, ACaptureSilencesTheBindingsAndReportsEveryChordPressed) {
  const BindingSpec caps{0, vk::kCapital, settings::HotkeyAction::ReadClipboard, true};
  Hook hook({kCtrlRPtt, kCtrlWinPtt, caps});
  const auto bound = hook.processor.grabs();
  ASSERT_FALSE(bound.empty());
  std::vector<CapturedChord> chords;
  set_hotkey_capture([&](const CapturedChord& c) { chords.push_back(c); }, hook.cell);
  // An empty callback ends the capture. Doing it in a destructor covers an early exit from the
  // test, after which the callback would write to a chords vector that no longer exists. On the
  // normal path the capture has already been ended below and this repeats it.
  struct EndCapture {
    HookStateCell& cell;
    ~EndCapture() { set_hotkey_capture({}, cell); }
  } end{hook.cell};

  // Every key goes to the window, nothing fires; each key pressed with what is held is reported once.
  EXPECT_EQ(hook.processor.grabs(), std::vector<platform::KeyGrab>{});
  EXPECT_EQ(hook.run({dn(vk::kLControl), dn(kR), dn(kR), up(kR), dn(vk::kLWin), up(vk::kLWin),
                      up(vk::kLControl), dn(vk::kCapital), up(vk::kCapital), dn(vk::kEscape), up(vk::kEscape),
                      dn(vk::kLShift), dn(vk::kRMenu), dn(kA), up(kA), fake(0x42, true), fake(0x42, false),
                      up(vk::kRMenu), up(vk::kLShift)}),
            "PPPPPPPPPPPPPPPPPPP");
  EXPECT_EQ(hook.events(), std::vector<std::string>{});
  // Nineteen steps report two chords. The repeat of R adds none, nor does Win pressed with Ctrl,
  // as both are modifiers. Caps Lock and Esc, pressed with nothing held, are not reported, nor is
  // the injected key, though Shift and Alt are down at that moment.
  EXPECT_EQ(chords, (std::vector<CapturedChord>{{modbit::kCtrl, kR}, {modbit::kShift | modbit::kAlt, kA}}));

  // After the capture the bindings are live again, with the modifiers followed all along.
  set_hotkey_capture({}, hook.cell);
  EXPECT_EQ(hook.processor.grabs(), bound);
  EXPECT_EQ(hook.run({dn(vk::kLControl), dn(kR), up(kR), up(vk::kLControl)}), "PSSP");
  EXPECT_EQ(hook.events(), (std::vector<std::string>{"Pressed(Dictate)", "Released(Dictate)"}));
  // Still two: the Ctrl+R pressed after the capture went to its binding, not to the callback.
  EXPECT_EQ(chords.size(), 2u);
}

TEST(HookProcessor, ReArmReleasesEngagedPushToTalkBindings) {
  Hook hook({kCtrlRPtt});
  hook.run({dn(vk::kLControl), dn(kR)});
  // The result counts the push-to-talk bindings that were engaged at the swap, here one. Its
  // Released has to be sent now, because the replacement starts disengaged and would send none
  // when R goes up.
  EXPECT_EQ(hook.state->replace_bindings(build_hook_bindings({kCtrlRPtt})), 1u);
  // The key-up meets the new, not engaged binding: nothing more, but the key stays kept from the window.
  EXPECT_EQ(hook.run({up(kR), up(vk::kLControl)}), "SP");
  EXPECT_EQ(hook.events(), (std::vector<std::string>{"Pressed(Dictate)", "Released(Dictate)"}));
}

TEST(HookProcessor, EveryEventFeedsTheWatchdogClock) {
  Hook hook({});
  hook.clocks.reinstall_streak = 3;
  // Calls process directly to choose the time stamp. The key is injected and nothing is bound, yet
  // it must store 4242 and reset the streak from 3 to 0.
  hook.processor.process({kA, true, true, 4242});
  EXPECT_EQ(hook.clocks.last_hook_event_ms, 4242u);
  EXPECT_EQ(hook.clocks.reinstall_streak, 0u);
}

TEST(HookProcessor, FullChannelDropsWithoutBlocking) {
  Hook hook({{0, vk::kCapital, settings::HotkeyAction::Dictate, true}});
  // Nothing reads the channel during the loop. Forty keystrokes offer 80 events, a Pressed and a
  // Released each, and a send that blocked would hang this thread. The capacity must be below 80
  // for anything to be dropped.
  for (int i = 0; i < 40; ++i) hook.run({dn(vk::kCapital), up(vk::kCapital)});
  EXPECT_EQ(hook.events().size(), kHotkeyChannelCapacity);
}

}  // namespace
}  // namespace murmelo::hotkeys
