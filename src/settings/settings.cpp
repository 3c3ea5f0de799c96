#include "settings/settings.h"

#include <algorithm>

#include "core/unicode.h"
#include "core/utf8.h"

namespace murmelo {
namespace {

using utf8::ascii_equal_ignore_case;

}  // namespace

HotkeyConfig default_dictation_binding() {
  return HotkeyConfig{kModCtrl | kModWin | kModNoRepeat, 0, "Ctrl+Win", HotkeyMode::PushToTalk,
                      HotkeyAction::Dictate};
}

std::vector<HotkeyConfig> default_bindings() {
  const int32_t alt_ctrl_shift = kModAlt | kModCtrl | kModShift | kModNoRepeat;
  return {
      {alt_ctrl_shift, 0x52, "Ctrl+Shift+Alt+R", HotkeyMode::Toggle, HotkeyAction::ReadSelection},
      {alt_ctrl_shift, 0x56, "Ctrl+Shift+Alt+V", HotkeyMode::Toggle, HotkeyAction::ReadClipboard},
      {kModAlt | kModWin | kModNoRepeat, 0, "Alt + Win", HotkeyMode::PushToTalk, HotkeyAction::EditMode},
      {alt_ctrl_shift, 0x53, "Ctrl+Shift+Alt+S", HotkeyMode::Toggle, HotkeyAction::StopSpeaking},
  };
}

AppSettings AppSettings::defaults() {
  AppSettings s;
  s.bindings.push_back(default_dictation_binding());
  for (auto& b : default_bindings()) s.bindings.push_back(std::move(b));
  s.hotkey = default_dictation_binding();
  s.ollama_url = "http://127.0.0.1:11434";
  s.ai_model = "qwen3:1.7b";
  s.selected_prompt_name = "Default";
  return s;
}

bool language_in(std::string_view code, std::span<const std::string_view> table) {
  const std::string trimmed = unicode::trim(code);
  if (trimmed.empty()) return false;
  return std::any_of(table.begin(), table.end(),
                     [&](std::string_view entry) { return ascii_equal_ignore_case(trimmed, entry); });
}

AsrModel auto_pick_asr_model(const std::vector<std::string>& languages) {
  std::vector<std::string> codes;
  for (const auto& l : languages) {
    std::string t = unicode::trim(l);
    if (!t.empty()) codes.push_back(std::move(t));
  }
  if (codes.empty()) return AsrModel::ParakeetEn;
  if (codes.size() == 1 && ascii_equal_ignore_case(codes[0], "en")) return AsrModel::ParakeetEn;
  const bool all_multi = std::all_of(codes.begin(), codes.end(), [](const std::string& c) {
    return language_in(c, PARAKEET_MULTI_LANGUAGES);
  });
  return all_multi ? AsrModel::ParakeetMulti : AsrModel::WhisperTurbo;
}

}  // namespace murmelo
