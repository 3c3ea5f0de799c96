/*
 * Reduces one reading of the focused window to a FocusedApp and writes its text fields as JSON.
 */
#include "hotkeys/focused_app.h"

namespace murmelo::hotkeys {

FocusedApp read_focused_app(platform::FocusedWindowSource& source) {
  platform::FocusedWindow w = source.read();
  FocusedApp app;
  if (w.handle == 0) return app;
  app.class_name = std::move(w.class_name);
  app.title = std::move(w.title);
  // Either slash ends the folder part: C:\Apps\edit.exe gives edit.exe, and a path without a slash
  // is kept whole.
  const auto cut = w.exe_path.find_last_of("\\/");
  app.exe_name = cut == std::string::npos ? w.exe_path : w.exe_path.substr(cut + 1);
  app.hwnd = w.handle;
  return app;
}

nlohmann::ordered_json to_json(const FocusedApp& app) {
  nlohmann::ordered_json j;
  j["class_name"] = app.class_name;
  j["title"] = app.title;
  j["exe_name"] = app.exe_name;
  return j;
}

}  // namespace murmelo::hotkeys
