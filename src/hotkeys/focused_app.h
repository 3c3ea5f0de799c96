// The application in front: the focused window's class, title and the file name of its program.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/focused_window.h"

namespace murmelo::hotkeys {

struct FocusedApp {
  std::string class_name;
  std::string title;
  std::string exe_name;    // file name with extension; empty when it cannot be read
  std::uint64_t hwnd = 0;  // the window; 0 when there is none. Not serialised.
  bool operator==(const FocusedApp&) const = default;
};

// Never fails: a field that cannot be read stays empty.
FocusedApp read_focused_app(platform::FocusedWindowSource& source);

// {"class_name", "title", "exe_name"}, in this order.
nlohmann::ordered_json to_json(const FocusedApp& app);

}  // namespace murmelo::hotkeys
