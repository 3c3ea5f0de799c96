/*
 * Drives the keyboard hook's watchdog by hand, with a fake keyboard and times passed to tick()
 * instead of a running thread. A Rig joins the real key processor and the watchdog to one shared
 * hook state and reads the events both send from the other end of a channel. Key events go in
 * through the processor, the fake keyboard then says what is really down, and ticks let the
 * watchdog repair the difference. The same ticks retry a lost hook after growing pauses.
 */
#include "hotkeys/watchdog.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "log_capture.h"

namespace murmelo::hotkeys {
namespace vk = platform::vk;
namespace modbit = platform::modbit;
namespace {

class Keys final : public platform::KeyStateQuery {
 public:
  bool is_key_down(std::uint32_t vk) override { return down.count(vk) != 0; }
  std::set<std::uint32_t> down;
};

struct Rig {
  explicit Rig(std::vector<BindingSpec> specs) {
    // The sender moves into the hook state and the receiver stays in the Rig, so events() sees
    // what the processor and the watchdog send.
    auto [tx, rx] = core::make_bounded<HotkeyEvent>(kHotkeyChannelCapacity);
    receiver = std::move(rx);
    state = std::make_shared<HookState>(std::move(tx), build_hook_bindings(specs));
    cell.set(state);
  }
  // Feeds the hook and the fake keyboard alike, so the two agree afterwards. A test makes a key
  // stale by erasing it from keys.down alone.
  void key(std::uint32_t code, bool down) {
    processor.process({code, down, false, 1});
    if (down) {
      keys.down.insert(code);
    } else {
      keys.down.erase(code);
    }
  }
  // Empties the channel, so a second call returns only what was sent since the first.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    while (auto e = receiver.try_recv()) out.push_back(to_string(e.value()));
    return out;
  }

  // Members are built in the order of their declaration: cell, clocks and keys have to stand
  // before the processor and the watchdog that are built from them.
  HookStateCell cell;
  HookClocks clocks;
  std::atomic<bool> paused{false}, speaking{false};
  HookProcessor processor{cell, clocks, {&paused, &speaking}};
  Keys keys;
  int reinstalls = 0;
  bool reinstall_fails = false;
  // Counts every try to install the hook again; reinstall_fails chooses whether it fails. The
  // lambda holds this, so it is bound to the address of its Rig.
  HookWatchdog watchdog{cell, clocks, keys, [this]() -> core::Status {
                          ++reinstalls;
                          if (reinstall_fails) return core::Error("display unreachable");
                          return {};
                        }};
  core::Receiver<HotkeyEvent> receiver;
  std::shared_ptr<HookState> state;
};

// Engages as soon as left Ctrl and left Win are both down, without a further key. The last field
// makes it push-to-talk, so its end is reported with a Released event; the toggle binding further
// down passes false.
const BindingSpec kCtrlWinPtt{0x400A, 0, settings::HotkeyAction::Dictate, true};

TEST(HookWatchdog, StaleModifierClearedOnTheSecondTickWithItsChord) {
  Rig rig({kCtrlWinPtt});
  rig.key(vk::kLControl, true);
  rig.key(vk::kLWin, true);
  EXPECT_EQ(rig.events(), std::vector<std::string>{"Pressed(Dictate)"});
  rig.keys.down.erase(vk::kLControl);  // let go where the hook could not see it

  // The first tick only notes the mismatch. The mark is cleared, and the chord released with it,
  // when the next tick finds the same mismatch again.
  rig.watchdog.tick(500);
  EXPECT_TRUE(rig.state->ctrl_left);
  EXPECT_TRUE(rig.events().empty());
  rig.watchdog.tick(1000);
  EXPECT_FALSE(rig.state->ctrl_left);
  EXPECT_TRUE(rig.state->win_left);
  EXPECT_EQ(rig.events(), std::vector<std::string>{"Released(Dictate)"});
}

// For every modifier key the hook marks, the watchdog checks the key that holds that mark: held, it stays;
// let go unseen, it is cleared. A code without a side counts as the left key; the mark stands for the key's
// own modifier bit.
TEST(HookWatchdog, EveryModifierMarkIsCheckedAgainstTheKeyThatSetIt) {
  const std::pair<std::uint32_t, std::uint32_t> keys[] = {
      {vk::kShift, vk::kLShift},     {vk::kLShift, vk::kLShift},     {vk::kRShift, vk::kRShift},
      {vk::kControl, vk::kLControl}, {vk::kLControl, vk::kLControl}, {vk::kRControl, vk::kRControl},
      {vk::kMenu, vk::kLMenu},       {vk::kLMenu, vk::kLMenu},       {vk::kRMenu, vk::kRMenu},
      {vk::kLWin, vk::kLWin},        {vk::kRWin, vk::kRWin},
  };
  for (const auto& [code, physical] : keys) {
    Rig rig({});
    rig.processor.process({code, true, false, 1});
    rig.keys.down.insert(physical);
    EXPECT_EQ(held_modifiers(*rig.state), vk::modifier_bit(code)) << code;
    // Two ticks, because a wrong mismatch would clear the mark only on the second one.
    rig.watchdog.tick(500);
    rig.watchdog.tick(1000);
    EXPECT_EQ(held_modifiers(*rig.state), vk::modifier_bit(code)) << code << ": cleared while held";
    rig.keys.down.clear();
    rig.watchdog.tick(1500);
    rig.watchdog.tick(2000);
    EXPECT_EQ(held_modifiers(*rig.state), 0u) << code << ": kept after its key went up";
  }
  Rig rig({});
  // Caps Lock sets no modifier mark, so it leaves nothing for the watchdog to check.
  rig.processor.process({vk::kCapital, true, false, 1});
  EXPECT_EQ(held_modifiers(*rig.state), 0u);
}

TEST(HookWatchdog, StaleStateGoneByTheNextTickChangesNothing) {
  Rig rig({kCtrlWinPtt});
  rig.key(vk::kLControl, true);
  rig.keys.down.erase(vk::kLControl);
  rig.watchdog.tick(500);
  // The key counts as down again at 1000, which drops the sighting made at 500. The mismatch at
  // 1500 therefore starts a new count and the mark stays.
  rig.keys.down.insert(vk::kLControl);
  rig.watchdog.tick(1000);
  rig.keys.down.erase(vk::kLControl);
  rig.watchdog.tick(1500);  // a fresh first sighting, not the second
  EXPECT_TRUE(rig.state->ctrl_left);
}

// Two ticks clear the engaged flag of a toggle chord, but no Released follows: the list still
// holds just the Pressed from the start.
TEST(HookWatchdog, StaleToggleChordOnlyLosesItsFlag) {
  Rig rig({{modbit::kCtrl, 0x44, settings::HotkeyAction::Dictate, false}});
  rig.key(vk::kLControl, true);
  rig.key(0x44, true);
  rig.keys.down.clear();
  rig.watchdog.tick(500);
  rig.watchdog.tick(1000);
  EXPECT_FALSE(rig.state->bindings[0]->engaged.load());
  EXPECT_EQ(rig.events(), std::vector<std::string>{"Pressed(Dictate)"});
}

TEST(HookWatchdog, SessionResetReleasesPushToTalkAndKeepsTheToggle) {
  testing::LogCapture logs;
  Rig rig({kCtrlWinPtt});
  rig.key(vk::kLControl, true);
  rig.key(vk::kLWin, true);
  rig.state->update_engaged_toggle([](auto& t) { t = settings::HotkeyAction::EditMode; });
  rig.state->swallow_esc_up = true;
  // The fake keyboard still reports both keys as down, yet their marks go at once: the reset
  // neither depends on the key query nor waits for a second look. The toggle set above is kept,
  // since it does not depend on a held key.
  rig.watchdog.reset_key_state("session change");
  EXPECT_FALSE(rig.state->ctrl_left || rig.state->win_left || rig.state->swallow_esc_up);
  EXPECT_EQ(rig.state->engaged_toggle(), settings::HotkeyAction::EditMode);
  EXPECT_EQ(rig.events(), (std::vector<std::string>{"Pressed(Dictate)", "Released(Dictate)"}));
  EXPECT_TRUE(logs.contains(R"(stale PTT chord → Released action=Dictate why="session change")"));
}

TEST(HookWatchdog, LostHookRetriesOnADoublingBackOffAndLogsOnce) {
  testing::LogCapture logs;
  Rig rig({});
  rig.reinstall_fails = true;
  rig.watchdog.hook_lost(0);
  std::vector<std::uint32_t> attempts;
  // Ticks come every 500 ms, and a rise of the counter shows which of them made a try. The loss at
  // 0 is followed by a pause of 10 s before the first try, then 20 s lead to 30'000 and 40 s to
  // 70'000.
  for (std::uint32_t t = 500; t <= 2'000'000; t += 500) {
    const int before = rig.reinstalls;
    rig.watchdog.tick(t);
    if (rig.reinstalls != before) attempts.push_back(t);
  }
  // 10, 20, 40, 80, 160, 320 s after each failed try, then every 600 s.
  const std::vector<std::uint32_t> expected = {10'000,  30'000,  70'000,    150'000,
                                               310'000, 630'000, 1'230'000, 1'830'000};
  EXPECT_EQ(attempts, expected);
  int errors = 0;
  // Adds one for each line that contains ERROR; eight failed tries may leave only one such line.
  for (const auto& line : logs.lines()) errors += line.find("ERROR") != std::string::npos;
  EXPECT_EQ(errors, 1);
  EXPECT_FALSE(rig.watchdog.hook_installed());

  rig.reinstall_fails = false;
  // The last failed try was at 1'830'000, so the next is due 600'000 ms later, on exactly this
  // tick.
  rig.watchdog.tick(2'430'000);
  EXPECT_TRUE(rig.watchdog.hook_installed());
  EXPECT_TRUE(logs.contains("keyboard hook re-installed"));
}

// The hook thread ticks only while a tick could change something; otherwise it sleeps until a key comes.
TEST(HookWatchdog, AsksForTicksOnlyWhileSomethingCanGoStale) {
  Rig rig({kCtrlWinPtt});
  EXPECT_FALSE(rig.watchdog.needs_ticks());
  rig.key(vk::kLWin, true);
  EXPECT_TRUE(rig.watchdog.needs_ticks()) << "a modifier held";
  rig.key(vk::kLControl, true);
  rig.state->win_left = false;  // only the engaged chord is left to watch
  rig.state->ctrl_left = false;
  EXPECT_TRUE(rig.watchdog.needs_ticks()) << "a chord engaged";
  rig.watchdog.reset_key_state("test");
  EXPECT_FALSE(rig.watchdog.needs_ticks());

  rig.key(vk::kLControl, true);
  rig.keys.down.erase(vk::kLControl);  // let go unseen
  rig.watchdog.tick(500);
  EXPECT_TRUE(rig.watchdog.needs_ticks()) << "stale state waits for its second look";
  rig.watchdog.tick(1000);
  EXPECT_FALSE(rig.watchdog.needs_ticks()) << "repaired";

  rig.watchdog.hook_lost(1000);
  EXPECT_TRUE(rig.watchdog.needs_ticks()) << "a lost source is re-installed on the ticks";
  // The hook was lost at 1000 and the first pause is 10'000 ms, so this tick makes the try. It
  // succeeds, and with no key held nothing is left to watch.
  rig.watchdog.tick(11'000);
  EXPECT_FALSE(rig.watchdog.needs_ticks());
}

TEST(HookWatchdog, BackOffTable) {
  const std::uint32_t expected[] = {10'000, 20'000, 40'000, 80'000, 160'000, 320'000, 600'000, 600'000};
  for (std::uint32_t n = 0; n < 8; ++n) EXPECT_EQ(reinstall_backoff_ms(n), expected[n]) << n;
  // Six doublings would give 640'000, which is cut to 600'000. A large count must give the same
  // limit: in 32 bits, 10'000 doubled 19 times would already overflow.
  EXPECT_EQ(reinstall_backoff_ms(0xFFFFFFFF), 600'000u);
}

}  // namespace
}  // namespace murmelo::hotkeys
