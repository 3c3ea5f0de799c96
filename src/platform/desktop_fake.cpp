/*
 * Key events, clicks and typed text all pass through `step`, which either journals the event or
 * refuses it. The journal and the failure switches sit in the shared `FakeKeyboard`, so a test can
 * still read them after the synthesiser is gone. The clipboard fake guards its state with its own
 * mutex, and a successful replacement moves the sequence on.
 */
#include "platform/desktop_fake.h"

#include <cstdio>

namespace murmelo::platform {
namespace {
// At least two upper-case digits: 5 gives "0x05", 0x1F4 gives "0x1F4". Entries in `failing` must
// be spelled the same way.
std::string hex(std::uint32_t vk) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%02X", vk);
  return buf;
}
}  // namespace

FakeInputSynth::FakeInputSynth(std::shared_ptr<FakeKeyboard> keyboard) : keyboard_(std::move(keyboard)) {
  std::lock_guard lock(keyboard_->mutex);
  ++keyboard_->synths_made;
}

FakeInputSynth::~FakeInputSynth() {
  // Walks a copy, because `release` erases from `pressed_`.
  for (auto vk : std::set<std::uint32_t>(pressed_)) (void)release(vk);
}

core::Status FakeInputSynth::step(const std::string& what, const std::string& failure_key) {
  std::lock_guard lock(keyboard_->mutex);
  if (keyboard_->failing.count(failure_key)) return input_failed("the fake refused " + failure_key);
  keyboard_->journal.push_back(what);
  return {};
}

core::Status FakeInputSynth::press(std::uint32_t vk) {
  MURMELO_TRY_STATUS(step("down " + hex(vk), "down " + hex(vk)));
  // Reached only when the step succeeded, so a refused press is not released by the destructor.
  pressed_.insert(vk);
  return {};
}

core::Status FakeInputSynth::release(std::uint32_t vk) {
  // A refused release leaves the key in `pressed_`, and the destructor tries it again.
  MURMELO_TRY_STATUS(step("up " + hex(vk), "up " + hex(vk)));
  pressed_.erase(vk);
  return {};
}

// Journalled like `press` but not remembered, so the destructor leaves the key down.
core::Status FakeInputSynth::press_held(std::uint32_t vk) {
  return step("down " + hex(vk), "down " + hex(vk));
}

core::Status FakeInputSynth::click_char(char32_t ch) {
  std::string key(1, static_cast<char>(ch));
  MURMELO_TRY_STATUS(step("click " + key, "click " + key));
  std::function<void(char32_t)> action;
  {
    // Copied under the lock and run after it, so the action may itself lock the keyboard's mutex
    // without deadlock.
    std::lock_guard lock(keyboard_->mutex);
    action = keyboard_->on_click;
  }
  if (action) action(ch);
  return {};
}

core::Status FakeInputSynth::type_text(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return core::Error(kNulRefusal);
  return step("type " + std::string(text), "type");
}

core::Status FakeInputSynth::end_batch() {
  std::lock_guard lock(keyboard_->mutex);
  if (keyboard_->failing.count("end batch")) return input_failed("the fake lost the batch");
  return {};
}

bool FakeInputSynth::is_key_down(std::uint32_t vk) {
  std::lock_guard lock(keyboard_->mutex);
  return keyboard_->physically_down.count(vk) != 0;
}

core::Result<std::string> FakeClipboard::read_text() {
  std::lock_guard lock(mutex);
  if (!held.text) return core::Error("the clipboard holds no text");
  return *held.text;
}

core::Result<std::string> FakeClipboard::read_png() {
  std::lock_guard lock(mutex);
  if (!held.png) return core::Error("the clipboard holds no image");
  return *held.png;
}

core::Result<std::string> FakeClipboard::read_primary_text() {
  std::lock_guard lock(mutex);
  if (!primary) return core::Error("nothing is selected");
  return *primary;
}

core::Status FakeClipboard::write(ClipboardContents contents) {
  std::lock_guard lock(mutex);
  // A refused write leaves contents, sequence and count untouched.
  if (write_failure) return core::Error(*write_failure);
  held = std::move(contents);
  ++seq;
  ++writes;
  return {};
}

std::uint64_t FakeClipboard::sequence() {
  std::lock_guard lock(mutex);
  return seq;
}

// Ignores `write_failure` and leaves `writes` alone.
void FakeClipboard::set(ClipboardContents contents) {
  std::lock_guard lock(mutex);
  held = std::move(contents);
  ++seq;
}

ClipboardContents FakeClipboard::contents() {
  std::lock_guard lock(mutex);
  return held;
}

core::Status FakeForeignWindowFocus::refocus() {
  // Counted even when the request then fails.
  ++requests;
  if (!has_window) return core::Error("no window to give the focus back to");
  return {};
}

}  // namespace murmelo::platform
