#include "hotkeys/selection.h"

namespace murmelo::hotkeys {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kBeforeCopy{80};
constexpr milliseconds kPollInterval{15};
constexpr int kPolls = 33;
constexpr milliseconds kAfterChange{20};

std::optional<std::string> non_empty(core::Result<std::string> text) {
  if (!text || text->empty()) return std::nullopt;
  return std::move(text).value();
}

}  // namespace

std::optional<std::string> capture_selection(InjectionDesk& desk) {
  if (is_paste_hostile(read_focused_app(desk.focus))) return non_empty(desk.clipboard.read_primary_text());

  // What the clipboard held, as far as it can be put back.
  std::optional<platform::ClipboardContents> snapshot;
  {
    platform::ClipboardContents saved;
    if (auto text = desk.clipboard.read_text()) saved.text = std::move(text).value();
    if (auto png = desk.clipboard.read_png()) saved.png = std::move(png).value();
    if (saved.text || saved.png) snapshot = std::move(saved);
  }

  desk.clock.sleep_for(kBeforeCopy);
  const auto start = desk.clipboard.sequence();
  auto copied =
      desk.synths.with_synthesiser([](platform::InputSynth& synth) { return send_ctrl_chord(synth, 'c'); });
  if (!copied) return std::nullopt;

  bool changed = false;
  for (int i = 0; i < kPolls && !changed; ++i) {
    desk.clock.sleep_for(kPollInterval);
    changed = desk.clipboard.sequence() != start;
  }
  if (!changed) return std::nullopt;  // nothing was copied; the clipboard was never touched
  desk.clock.sleep_for(kAfterChange);

  auto text = desk.clipboard.read_text();
  if (snapshot) {
    // The text goes back when there was one, else the image; the restore is not a write of ours.
    platform::ClipboardContents restore;
    if (snapshot->text) {
      restore.text = std::move(snapshot->text);
    } else {
      restore.png = std::move(snapshot->png);
    }
    (void)desk.clipboard.write(std::move(restore));
  }
  return non_empty(std::move(text));
}

std::optional<std::string> read_clipboard_text(InjectionDesk& desk) {
  return non_empty(desk.clipboard.read_text());
}

}  // namespace murmelo::hotkeys
