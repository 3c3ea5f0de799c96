/*
 * Raises an older settings record to the current schema through a ladder of steps, each guarded by
 * the version the record was read with. That version is taken once, so a single call runs through
 * all later steps in order, and each sees what the earlier ones wrote: the legacy hotkey fields
 * are filled and corrected first, then folded into the bindings, which a later step edits. A
 * record of a newer schema takes none of the steps and sets a process-wide flag instead.
 */
#include "settings/migrate.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/log.h"

namespace murmelo::settings {

std::atomic<bool> SETTINGS_READ_ONLY{false};

namespace {

constexpr std::string_view kLogTarget = "murmelo_lib::settings";

bool positive_finite(float v) { return std::isfinite(v) && v > 0.0f; }

std::string language_list(const std::vector<std::string>& languages) {
  std::string out = "[";
  for (size_t i = 0; i < languages.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"' + languages[i] + '"';
  }
  return out + "]";
}

// True for an empty list, so callers that need at least one language test for that themselves.
bool all_in(const std::vector<std::string>& codes, std::span<const std::string_view> table) {
  return std::all_of(codes.begin(), codes.end(), [&](const std::string& c) { return language_in(c, table); });
}

// Keys that type characters; an Edit Mode chord on one of them would swallow that key while typing.
bool is_typing_key(int32_t vk) {
  // Any code not listed counts as typing: 0x52 gives true, while 0, stored by chords made of
  // modifiers alone, gives false.
  switch (vk) {
    case 0:
    case 0x10:
    case 0x11:
    case 0x12:
    case 0x14:
    case 0x5B:
    case 0x5C:
      return false;
    default:
      return !(vk >= 0xA0 && vk <= 0xA5);
  }
}

// Also clears the downloaded flag, which described the model being left, so callers switch only
// when the pick differs. `line_format` is parsed at run time and receives the old name, then the
// new one.
void switch_model(AppSettings& s, AsrModel to, std::string_view line_format) {
  const AsrModel from = s.selected_model;
  s.selected_model = to;
  s.model_downloaded = false;
  core::log::info(kLogTarget,
                  fmt::format(fmt::runtime(line_format), asr_model_name(from), asr_model_name(to)));
}

}  // namespace

void migrate_settings(AppSettings& s) {
  const uint32_t v = s.schema_version;
  if (v > SETTINGS_SCHEMA_VERSION) {
    SETTINGS_READ_ONLY.store(true);
    core::log::error(
        kLogTarget,
        "settings.json was written by a newer version of murmelo \xE2\x80\x94 running read-only so that "
        "config can't be damaged. Update the app.",
        {{"file_schema", v}, {"binary_schema", SETTINGS_SCHEMA_VERSION}});
    return;
  }
  if (v == 0) {
    if (s.is_push_to_talk_mode && s.hotkey.mode == HotkeyMode::Toggle) s.hotkey.mode = HotkeyMode::PushToTalk;
    if (!s.languages.empty()) {
      if (s.selected_model == AsrModel::ParakeetEn) {
        s.selected_model = auto_pick_asr_model(s.languages);
      } else if (s.selected_model == AsrModel::OmniLingual) {
        s.selected_model = auto_pick_asr_model(s.languages);
        core::log::info(kLogTarget,
                        fmt::format("migrating OmniLingual auto-pick -> {} for languages {}",
                                    asr_model_name(s.selected_model), language_list(s.languages)));
      }
    }
  }
  if (v <= 1 && !positive_finite(s.tts_pace)) s.tts_pace = 1.0f;
  if (v <= 2 && s.additional_hotkeys.empty()) s.additional_hotkeys = default_bindings();
  // Reconsiders only lists wholly inside the refresh table: de and fr move to ParakeetMulti, while
  // de and ja get WhisperTurbo as their pick again and stay.
  if (v <= 3 && s.selected_model == AsrModel::WhisperTurbo && !s.languages.empty() &&
      all_in(s.languages, V4_REFRESH_LANGUAGES)) {
    const AsrModel pick = auto_pick_asr_model(s.languages);
    if (pick != AsrModel::WhisperTurbo)
      switch_model(s, pick, "migrating ASR model {} -> {} (v3->v4 default refresh)");
  }
  if (v <= 4) {
    const HotkeyConfig& h = s.hotkey;
    // A binding that differs in modifiers, key, mode or action is kept; the display name is not
    // compared.
    if (h.modifier_keys == (kModCtrl | kModShift | kModNoRepeat) && h.virtual_key == 0x20 &&
        h.mode == HotkeyMode::Toggle && h.action == HotkeyAction::Dictate) {
      s.hotkey = default_dictation_binding();
      core::log::info(kLogTarget,
                      "migrating primary hotkey Ctrl+Shift+Space (toggle) -> Ctrl+Win (PTT) (v4->v5)");
    }
  }
  if (v <= 5) {
    constexpr std::string_view kRollback = "rolling back ASR model {} -> {} (v5->v6 default revert)";
    const AsrModel pick = auto_pick_asr_model(s.languages);
    // Within this table the pick differs only for an empty list or the single code en, so just
    // those move, to ParakeetEn.
    if (s.selected_model == AsrModel::ParakeetMulti && all_in(s.languages, PARAKEET_MULTI_LANGUAGES)) {
      if (pick != AsrModel::ParakeetMulti) switch_model(s, pick, kRollback);
    } else if (s.selected_model == AsrModel::CohereTranscribe && !s.languages.empty() &&
               !all_in(s.languages, PARAKEET_MULTI_LANGUAGES)) {
      if (pick != AsrModel::CohereTranscribe) switch_model(s, pick, kRollback);
    }
  }
  if (v <= 6 && (s.tts_voice < 0 || s.tts_voice > 9)) s.tts_voice = 0;
  // Has to follow the steps that fill the additional hotkeys and rewrite the primary one, because
  // it empties the first and resets the second. The primary binding comes first in the new list.
  if (v <= 7 && s.bindings.empty()) {
    s.bindings.push_back(s.hotkey);
    for (auto& h : s.additional_hotkeys) s.bindings.push_back(std::move(h));
    s.additional_hotkeys.clear();
    s.hotkey = default_dictation_binding();
    core::log::info(kLogTarget, "migrating Hotkey + AdditionalHotkeys -> Bindings (v7->v8)",
                    {{"count", s.bindings.size()}});
  }
  if (v <= 8 && s.llm_runtime == LlmRuntime::Disabled) s.llm_runtime = LlmRuntime::Embedded;
  if (v <= 9 && !s.bindings.empty()) {
    const bool has_alt_win = std::any_of(s.bindings.begin(), s.bindings.end(), [](const HotkeyConfig& b) {
      // The no-repeat bit is ignored here. An Alt + Win binding of whatever action stops the move,
      // which would otherwise put two bindings on one chord.
      return b.virtual_key == 0 && (b.modifier_keys & ~kModNoRepeat) == (kModAlt | kModWin);
    });
    if (!has_alt_win) {
      for (auto& b : s.bindings) {
        if (b.action != HotkeyAction::EditMode || !is_typing_key(b.virtual_key)) continue;
        core::log::info(kLogTarget, "migrating Edit Mode off a typing-key chord to Alt + Win",
                        {{"old", b.display_name}});
        b.modifier_keys = kModAlt | kModWin | kModNoRepeat;
        b.virtual_key = 0;
        b.display_name = "Alt + Win";
      }
    }
  }
  if (v <= 10 && !positive_finite(s.tts_volume)) s.tts_volume = 1.0f;
  if (v <= 12) s.cue_sounds = false;
  // With the current version stamped, a second call finds every guard false.
  s.schema_version = SETTINGS_SCHEMA_VERSION;
}

}  // namespace murmelo::settings
