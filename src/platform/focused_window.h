// The window that has the keyboard focus: its class, title and owning process.
#pragma once

#include <cstdint>
#include <string>

namespace murmelo::platform {

struct FocusedWindow {
  std::string class_name;
  std::string title;
  std::string exe_path;      // the owning program's executable; empty when unknown
  std::uint64_t handle = 0;  // 0: no window has the focus
};

class FocusedWindowSource {
 public:
  virtual ~FocusedWindowSource() = default;
  // Never fails: what cannot be read is left empty.
  virtual FocusedWindow read() = 0;
  // The handle `read` would give, without the rest: for telling whether the focus moved.
  virtual std::uint64_t handle() { return read().handle; }
};

}  // namespace murmelo::platform
