// The system clipboard (and the primary selection: what the user last highlighted), as text and images.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"

namespace murmelo::platform {

// What a write puts on the clipboard; it replaces everything the clipboard held.
struct ClipboardContents {
  std::optional<std::string> text;  // UTF-8
  std::optional<std::string> png;   // an image, as PNG bytes
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The clipboard's text; an error when it holds none or cannot be read in time.
  virtual core::Result<std::string> read_text() = 0;
  // The clipboard's image as PNG bytes; an error when it holds none.
  virtual core::Result<std::string> read_png() = 0;
  // The primary selection's text.
  virtual core::Result<std::string> read_primary_text() = 0;
  virtual core::Status write(ClipboardContents contents) = 0;
  // A number that changes whenever the clipboard's contents change, whoever changes them.
  virtual std::uint64_t sequence() = 0;
};

}  // namespace murmelo::platform
