// The hook's cost per key event, and the cost of typing a dictation into a window.
//
// BM_HookProcessor runs a realistic stream (typing with two bindings armed, a chord now and then) through
// the hook processor; its yardstick BM_HookYardstick does the least any hook must do per event: look the
// key up in a table and compare it with one binding. BM_TypeText types text into a window of the X display
// (skipped without one); its yardstick BM_TypeBareXTest sends the same ASCII characters as bare XTest key
// clicks, the C API under our layer. Compare the rates within one run.
#include <benchmark/benchmark.h>

#include <array>
#include <bitset>
#include <cstdlib>
#include <string>
#include <vector>

#include "hotkeys/hook_processor.h"
#include "platform/input_synth_x11.h"
#include "platform/x11_display.h"

namespace murmelo {
namespace vk = platform::vk;
namespace {

std::vector<platform::KeyEvent> key_stream() {
  std::vector<platform::KeyEvent> events;
  const std::string words = "the quick brown fox jumps over the lazy dog ";
  for (int round = 0; round < 50; ++round) {
    for (char c : words) {
      const std::uint32_t code = c == ' ' ? vk::kSpace : static_cast<std::uint32_t>(c - 'a' + 'A');
      events.push_back({code, true, false, 0});
      events.push_back({code, false, false, 0});
    }
    // A Ctrl+Win push-to-talk press and release.
    for (auto code : {vk::kLControl, vk::kLWin}) events.push_back({code, true, false, 0});
    for (auto code : {vk::kLWin, vk::kLControl}) events.push_back({code, false, false, 0});
  }
  return events;
}

void BM_HookProcessor(benchmark::State& state) {
  const auto events = key_stream();
  auto [tx, rx] = core::make_unbounded<hotkeys::HotkeyEvent>();
  hotkeys::HookStateCell cell;
  cell.set(std::make_shared<hotkeys::HookState>(
      std::move(tx),
      hotkeys::build_hook_bindings({{0x400A, 0, settings::HotkeyAction::Dictate, true},
                                    {0x4007, 0x52, settings::HotkeyAction::ReadSelection, false}})));
  hotkeys::HookClocks clocks;
  std::atomic<bool> paused{false}, speaking{false};
  hotkeys::HookProcessor processor(cell, clocks, {&paused, &speaking});
  for (auto _ : state) {
    for (const auto& e : events) benchmark::DoNotOptimize(processor.process(e));
    while (rx.try_recv()) {
    }
  }
  state.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(events.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_HookProcessor);

void BM_HookYardstick(benchmark::State& state) {
  const auto events = key_stream();
  std::bitset<256> down;
  std::uint32_t fired = 0;
  for (auto _ : state) {
    for (const auto& e : events) {
      down.set(e.vk & 0xFF, e.down);
      fired += e.down && e.vk == 0x52 && down.test(vk::kLControl);
    }
    benchmark::DoNotOptimize(fired);
  }
  state.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(events.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_HookYardstick);

const std::string kAscii =
    "Thanks for the notes from Tuesday. I moved the review to Friday at ten, and the draft is in the shared "
    "folder. Let me know if anything is missing before then.";
const std::string kMixed = "Café crème, naïve façade — 日本語のテキスト and 🎉 at the end of the line.";

// A plain window with the focus, for the typed keys to land in.
struct Target {
  Target() {
    if (const char* d = std::getenv("DISPLAY"); !d || !*d) return;
    auto c = platform::x11::Connection::open();
    if (!c) return;
    conn = std::move(c).value();
    Display* d = conn->get();
    window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 300, 200, 0, 0, 0);
    XSelectInput(d, window, KeyPressMask);
    XMapRaised(d, window);
    XSync(d, False);
  }
  void focus() {
    platform::x11::ErrorTrap trap(conn->get());
    XSetInputFocus(conn->get(), window, RevertToParent, CurrentTime);
    (void)trap.check();
  }
  // Drops what the window received.
  void drain() {
    Display* d = conn->get();
    XSync(d, False);
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
    }
  }
  std::unique_ptr<platform::x11::Connection> conn;
  Window window = 0;
};

void type_bench(benchmark::State& state, const std::string& text) {
  Target target;
  if (!target.conn) {
    state.SkipWithError("no X display");
    return;
  }
  target.focus();
  auto synth = platform::make_x11_input_synth();
  if (!synth) {
    state.SkipWithError("no XTest");
    return;
  }
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) chars += (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
  for (auto _ : state) {
    if (!(*synth)->type_text(text).ok()) state.SkipWithError("typing failed");
    target.drain();
  }
  state.counters["chars_per_s"] =
      benchmark::Counter(static_cast<double>(chars), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_TypeTextAscii(benchmark::State& state) { type_bench(state, kAscii); }
BENCHMARK(BM_TypeTextAscii)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TypeTextMixed(benchmark::State& state) { type_bench(state, kMixed); }
BENCHMARK(BM_TypeTextMixed)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TypeBareXTest(benchmark::State& state) {
  Target target;
  if (!target.conn) {
    state.SkipWithError("no X display");
    return;
  }
  target.focus();
  Display* d = target.conn->get();
  const unsigned shift = XKeysymToKeycode(d, XK_Shift_L);
  for (auto _ : state) {
    for (char c : kAscii) {
      const KeySym sym = static_cast<unsigned char>(c);
      const unsigned code = XKeysymToKeycode(d, sym);
      const bool upper = c >= 'A' && c <= 'Z';
      if (upper) XTestFakeKeyEvent(d, shift, True, CurrentTime);
      XTestFakeKeyEvent(d, code, True, CurrentTime);
      XTestFakeKeyEvent(d, code, False, CurrentTime);
      if (upper) XTestFakeKeyEvent(d, shift, False, CurrentTime);
    }
    XSync(d, False);
    target.drain();
  }
  state.counters["chars_per_s"] =
      benchmark::Counter(static_cast<double>(kAscii.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_TypeBareXTest)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace murmelo
