/*
 * Holds the rules that go with the settings record: its defaults, the matching of per-application
 * modes, the choice of a speech model from languages, and the size ceilings. The ceilings are
 * applied in two ways: one path refuses a whole record at its first excess, the other trims a
 * record read from the file and returns notes on what it dropped. Both use the same limits for the
 * same fields, so a trimmed record passes the refusing check; a limit changed in one has to change
 * in the other.
 */
#include "settings/settings.h"

#include <algorithm>
#include <iterator>
#include <type_traits>

#include <fmt/format.h>

#include "core/unicode.h"
#include "core/utf8.h"

namespace murmelo::settings {
namespace {

using core::utf8::ascii_equal_ignore_case;

// Searched in place: the shadow check runs it for every pair of up to 10,000 modes.
bool contains_ascii_folded(std::string_view text, std::string_view pattern) {
  const auto same = [](char a, char b) { return core::utf8::ascii_lower(a) == core::utf8::ascii_lower(b); };
  // The empty pattern needs its own test: on an empty text the search returns the start, which is
  // also the end, and would read as not found.
  return pattern.empty() ||
         std::search(text.begin(), text.end(), pattern.begin(), pattern.end(), same) != text.end();
}

}  // namespace

// Both patterns must match, so a mode with two empty patterns matches every program.
bool matches_app(const AppMatch& match, std::string_view exe_name, std::string_view class_name) {
  return contains_ascii_folded(exe_name, match.exe_pattern) &&
         contains_ascii_folded(class_name, match.class_pattern);
}

std::optional<size_t> find_per_app_mode(const std::vector<PerAppMode>& modes, std::string_view exe_name,
                                        std::string_view class_name) {
  for (size_t i = 0; i < modes.size(); ++i) {
    if (modes[i].enabled && matches_app(modes[i].app, exe_name, class_name)) return i;
  }
  return std::nullopt;
}

HotkeyConfig default_dictation_binding() {
  return HotkeyConfig{kModCtrl | kModWin | kModNoRepeat, 0, "Ctrl+Win", HotkeyMode::PushToTalk,
                      HotkeyAction::Dictate};
}

std::vector<HotkeyConfig> default_bindings() {
  // The second field of each row is the key, 0x52 for R; 0 marks a chord of modifiers alone.
  const int32_t alt_ctrl_shift = kModAlt | kModCtrl | kModShift | kModNoRepeat;
  return {
      {alt_ctrl_shift, 0x52, "Ctrl+Shift+Alt+R", HotkeyMode::Toggle, HotkeyAction::ReadSelection},
      {alt_ctrl_shift, 0x56, "Ctrl+Shift+Alt+V", HotkeyMode::Toggle, HotkeyAction::ReadClipboard},
      {kModAlt | kModWin | kModNoRepeat, 0, "Alt + Win", HotkeyMode::PushToTalk, HotkeyAction::EditMode},
      {alt_ctrl_shift, 0x53, "Ctrl+Shift+Alt+S", HotkeyMode::Toggle, HotkeyAction::StopSpeaking},
  };
}

// Sets only what the member initialisers leave empty. The list gets five bindings, dictation
// first, and the legacy hotkey gets the same value that the migration leaves in it.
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
  // A blank code is in no table, and codes are compared whole: " EN " equals "en", but "en-US"
  // does not.
  const std::string trimmed = core::unicode::trim(code);
  if (trimmed.empty()) return false;
  return std::any_of(table.begin(), table.end(),
                     [&](std::string_view entry) { return ascii_equal_ignore_case(trimmed, entry); });
}

core::Status check_settings_sizes(const AppSettings& s) {
  // Keeps the first excess found; once it is set, both lambdas do nothing, so the order of the
  // calls below decides which key is reported.
  std::optional<core::Error> refusal;
  auto list = [&](std::string_view key, size_t entries) {
    if (!refusal && entries > kMaxSettingsListEntries)
      refusal = core::Error(
          fmt::format("{} has {} entries; at most {} are allowed", key, entries, kMaxSettingsListEntries));
  };
  auto text = [&](std::string_view key, std::string_view value, size_t limit) {
    if (!refusal && value.size() > limit)
      refusal =
          core::Error(fmt::format("{} is {} bytes long; at most {} are allowed", key, value.size(), limit));
  };
  list("Bindings", s.bindings.size());
  list("CustomPrompts", s.custom_prompts.size());
  list("Dictionary", s.dictionary.size());
  list("PerAppModes", s.per_app_modes.size());
  list("Snippets", s.snippets.size());
  list("Languages", s.languages.size());
  list("TtsVoiceByLanguage", s.tts_voice_by_language.size());
  text("OllamaUrl", s.ollama_url, kMaxShortTextBytes);
  text("AiModel", s.ai_model, kMaxShortTextBytes);
  text("SelectedPromptName", s.selected_prompt_name, kMaxShortTextBytes);
  // An absent device counts as zero bytes. The temporary string lives until the call returns,
  // which is long enough for the view taken of it.
  text("AudioDevice", s.audio_device.value_or(""), kMaxShortTextBytes);
  text("TtsOutputDevice", s.tts_output_device.value_or(""), kMaxShortTextBytes);
  for (const HotkeyConfig& b : s.bindings) text("DisplayName", b.display_name, kMaxShortTextBytes);
  for (const AiPrompt& p : s.custom_prompts) {
    text("Name", p.name, kMaxShortTextBytes);
    text("SystemInstruction", p.system_instruction, kMaxLongTextBytes);
  }
  for (const DictionaryEntry& d : s.dictionary) {
    text("Pattern", d.pattern, kMaxShortTextBytes);
    text("Replacement", d.replacement, kMaxShortTextBytes);
  }
  for (const PerAppMode& m : s.per_app_modes) {
    text("Name", m.name, kMaxShortTextBytes);
    text("ExePattern", m.app.exe_pattern, kMaxShortTextBytes);
    text("ClassPattern", m.app.class_pattern, kMaxShortTextBytes);
    text("SystemPrompt", m.system_prompt, kMaxLongTextBytes);
  }
  for (const Snippet& sn : s.snippets) {
    text("Trigger", sn.trigger, kMaxShortTextBytes);
    text("Expansion", sn.expansion, kMaxLongTextBytes);
  }
  for (const std::string& l : s.languages) text("Languages", l, kMaxShortTextBytes);
  for (const auto& [code, voice] : s.tts_voice_by_language)
    text("TtsVoiceByLanguage", code, kMaxShortTextBytes);
  if (refusal) return std::move(*refusal);
  return {};
}

namespace {

// The limit itself is allowed: 4096 bytes fit a short text, 4097 do not. Bytes are counted, not
// characters.
bool within(std::string_view text, size_t limit) { return text.size() <= limit; }

bool fits(const HotkeyConfig& b) { return within(b.display_name, kMaxShortTextBytes); }
bool fits(const std::string& language) { return within(language, kMaxShortTextBytes); }
bool fits(const std::pair<const std::string, int32_t>& voice) {
  return within(voice.first, kMaxShortTextBytes);
}
// Catches the entry types without an overload above and passes them to the public checks; a type
// that has neither does not compile.
template <class Entry>
bool fits(const Entry& entry) {
  return fits_settings_sizes(entry);
}

template <class List>
void fit_list(std::string_view key, List& list, std::vector<std::string>& notes, ListLeftOut read = {}) {
  const size_t held = list.size();
  // Oversized entries go before the ceiling is applied, so they take up no places. Of 10,002
  // entries with one oversized, 10,001 fit and the first 10,000 stay, giving two notes.
  std::erase_if(list, [](const auto& entry) { return !fits(entry); });
  const size_t over_limit = read.over_limit + (held - list.size());
  if (over_limit > 0) {
    notes.push_back(fmt::format("{}: left out {} entr{} with a text over its limit", key, over_limit,
                                over_limit == 1 ? "y" : "ies"));
  }
  // Counts entries the reading already dropped: 10,000 held and 190,000 passed over are noted as
  // 200,000.
  const size_t fitting = list.size() + read.past_ceiling;
  if (fitting > kMaxSettingsListEntries) {
    notes.push_back(
        fmt::format("{}: kept the first {} of {} entries", key, kMaxSettingsListEntries, fitting));
    // In that case nothing is left to erase. Without this test a list shorter than the ceiling
    // would be stepped past its end.
    if (list.size() > kMaxSettingsListEntries) {
      list.erase(std::next(list.begin(), static_cast<std::ptrdiff_t>(kMaxSettingsListEntries)), list.end());
    }
  }
}

template <class Text>
void fit_text(std::string_view key, Text& text, const Text& fallback, std::vector<std::string>& notes) {
  // `Text` is a string or an optional one. The branch is chosen at compile time because a plain
  // string cannot be dereferenced; an absent text counts as empty and always fits.
  const std::string_view value = [&]() -> std::string_view {
    if constexpr (std::is_same_v<Text, std::string>) {
      return text;
    } else {
      return text ? std::string_view(*text) : std::string_view();
    }
  }();
  if (within(value, kMaxShortTextBytes)) return;
  notes.push_back(fmt::format("{}: {} bytes long, the default is used", key, value.size()));
  text = fallback;
}

}  // namespace

bool fits_settings_sizes(const AiPrompt& p) {
  return within(p.name, kMaxShortTextBytes) && within(p.system_instruction, kMaxLongTextBytes);
}
bool fits_settings_sizes(const DictionaryEntry& d) {
  return within(d.pattern, kMaxShortTextBytes) && within(d.replacement, kMaxShortTextBytes);
}
bool fits_settings_sizes(const PerAppMode& m) {
  return within(m.name, kMaxShortTextBytes) && within(m.app.exe_pattern, kMaxShortTextBytes) &&
         within(m.app.class_pattern, kMaxShortTextBytes) && within(m.system_prompt, kMaxLongTextBytes);
}
bool fits_settings_sizes(const Snippet& s) {
  return within(s.trigger, kMaxShortTextBytes) && within(s.expansion, kMaxLongTextBytes);
}

std::vector<std::string> fit_settings_sizes(AppSettings& s, const SizesLeftOut& read) {
  const AppSettings defaults = AppSettings::defaults();
  std::vector<std::string> notes;
  // Bindings, languages and voices have no counts from the reading, since the migration may look
  // at them or they are held whole until here.
  fit_list("Bindings", s.bindings, notes);
  fit_list("CustomPrompts", s.custom_prompts, notes, read.custom_prompts);
  fit_list("Dictionary", s.dictionary, notes, read.dictionary);
  fit_list("PerAppModes", s.per_app_modes, notes, read.per_app_modes);
  fit_list("Snippets", s.snippets, notes, read.snippets);
  fit_list("Languages", s.languages, notes);
  fit_list("TtsVoiceByLanguage", s.tts_voice_by_language, notes);
  fit_text("OllamaUrl", s.ollama_url, defaults.ollama_url, notes);
  fit_text("AiModel", s.ai_model, defaults.ai_model, notes);
  fit_text("SelectedPromptName", s.selected_prompt_name, defaults.selected_prompt_name, notes);
  fit_text("AudioDevice", s.audio_device, defaults.audio_device, notes);
  fit_text("TtsOutputDevice", s.tts_output_device, defaults.tts_output_device, notes);
  return notes;
}

// Blank codes are dropped first. A lone "en" gives ParakeetEn, "en" with "de" gives ParakeetMulti,
// and one code outside that table, as in "de" with "ja", sends the whole list to WhisperTurbo. The
// other two models are never picked.
AsrModel auto_pick_asr_model(const std::vector<std::string>& languages) {
  std::vector<std::string> codes;
  for (const auto& l : languages) {
    std::string t = core::unicode::trim(l);
    if (!t.empty()) codes.push_back(std::move(t));
  }
  if (codes.empty()) return AsrModel::ParakeetEn;
  if (codes.size() == 1 && ascii_equal_ignore_case(codes[0], "en")) return AsrModel::ParakeetEn;
  const bool all_multi = std::all_of(codes.begin(), codes.end(), [](const std::string& c) {
    return language_in(c, PARAKEET_MULTI_LANGUAGES);
  });
  return all_multi ? AsrModel::ParakeetMulti : AsrModel::WhisperTurbo;
}

}  // namespace murmelo::settings
