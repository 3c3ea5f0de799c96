// Keyboard input synthesis: key presses and releases by virtual-key code, the key of one character in the
// current layout, and typed text. A synthesiser records the keys it pressed and has not released, and
// releases them when it is destroyed; keys it presses again for the user are the user's and stay off that
// record. One synthesiser belongs to one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/key_source.h"

namespace murmelo::platform {

class InputSynth : public KeyStateQuery {
 public:
  virtual core::Status press(std::uint32_t vk) = 0;
  virtual core::Status release(std::uint32_t vk) = 0;
  // Presses again a key the user holds, after a chord let go of it for a moment. Not recorded: the user
  // lets it go, and a release sent later for it would let go of a key the user may be holding by then.
  virtual core::Status press_held(std::uint32_t vk) = 0;
  // Presses and releases the key that produces `ch` in the current layout, or sends the character itself
  // when the layout has no key for it.
  virtual core::Status click_char(char32_t ch) = 0;
  // Types UTF-8 text: a tab as the Tab key, a line feed as the Enter key, every other character as itself.
  // Text with a NUL is refused before anything is sent.
  virtual core::Status type_text(std::string_view text) = 0;
  // The keys of `vks` that are physically down, read in one look at the keyboards, in the order asked.
  virtual std::vector<std::uint32_t> keys_down(const std::vector<std::uint32_t>& vks);
  // Between the two, presses and releases go out at once and in order without each waiting for the system
  // to take it (a call fails only when the connection to the system is lost); `end_batch` waits until the
  // system has taken all of them, and fails when it cannot tell. Without a batch every call waits.
  virtual void begin_batch() {}
  virtual core::Status end_batch() { return {}; }
};

// The refusal and failure texts of a synthesiser.
inline constexpr char kNulRefusal[] = "you tried to simulate invalid input: (the text contained a null byte)";
core::Error input_refused(std::string_view detail);
core::Error input_failed(std::string_view detail);

}  // namespace murmelo::platform
