// The settings record: every user setting, its nested records and enumerations, and the defaults.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/keys.h"
#include "settings/asr_model.h"

namespace murmelo::settings {

// The schema version this build writes.
inline constexpr uint32_t SETTINGS_SCHEMA_VERSION = 13;

enum class LlmRuntime { Embedded = 0, Ollama = 1, Disabled = 2 };
enum class HotkeyMode { Toggle = 0, PushToTalk = 1 };
enum class HotkeyAction { Dictate = 0, EditMode = 1, ReadSelection = 2, ReadClipboard = 3, StopSpeaking = 4 };
enum class FormatHint { Default = 0, Casual = 1, Formal = 2, Code = 3, Markdown = 4 };

inline constexpr std::array<std::string_view, 3> kLlmRuntimeNames = {"Embedded", "Ollama", "Disabled"};
inline constexpr std::array<std::string_view, 2> kHotkeyModeNames = {"Toggle", "PushToTalk"};
inline constexpr std::array<std::string_view, 5> kHotkeyActionNames = {"Dictate", "EditMode", "ReadSelection",
                                                                       "ReadClipboard", "StopSpeaking"};
inline constexpr std::array<std::string_view, 5> kFormatHintNames = {"Default", "Casual", "Formal", "Code",
                                                                     "Markdown"};

// Modifier bits of a binding, as stored.
inline constexpr int32_t kModAlt = platform::modbit::kAlt;
inline constexpr int32_t kModCtrl = platform::modbit::kCtrl;
inline constexpr int32_t kModShift = platform::modbit::kShift;
inline constexpr int32_t kModWin = platform::modbit::kWin;
inline constexpr int32_t kModNoRepeat = platform::modbit::kNoRepeat;

struct HotkeyConfig {
  int32_t modifier_keys = 0;
  int32_t virtual_key = 0;
  std::string display_name;
  HotkeyMode mode = HotkeyMode::Toggle;
  HotkeyAction action = HotkeyAction::Dictate;
  bool operator==(const HotkeyConfig&) const = default;
};

struct AiPrompt {
  std::string name;
  std::string system_instruction;
  bool is_default = false;
  bool operator==(const AiPrompt&) const = default;
};

struct DictionaryEntry {
  std::string pattern;
  std::string replacement;
  bool word_boundary = true;
  bool operator==(const DictionaryEntry&) const = default;
};

struct AppMatch {
  std::string exe_pattern;
  std::string class_pattern;
  bool operator==(const AppMatch&) const = default;
};

struct PerAppMode {
  std::string name;
  AppMatch app;
  std::string system_prompt;
  FormatHint format_hint = FormatHint::Default;
  bool enabled = false;
  bool capture_selection = false;
  bool operator==(const PerAppMode&) const = default;
};

// The per-application mode rule, kept here so the pipeline, the commands and the page all get one answer:
// each pattern is empty or found in the program's file name and window class respectively, ignoring the
// case of the letters A to Z only.
bool matches_app(const AppMatch& match, std::string_view exe_name, std::string_view class_name);

// The position of the mode a capture in that program uses: the first enabled one in list order that
// matches; later matches are never used.
std::optional<size_t> find_per_app_mode(const std::vector<PerAppMode>& modes, std::string_view exe_name,
                                        std::string_view class_name);

struct Snippet {
  std::string trigger;
  std::string expansion;
  bool operator==(const Snippet&) const = default;
};

// Fields in declaration order; the JSON keys are the PascalCase forms of the names.
struct AppSettings {
  uint32_t schema_version = SETTINGS_SCHEMA_VERSION;
  bool first_run_complete = false;
  std::vector<HotkeyConfig> bindings;
  HotkeyConfig hotkey;                           // legacy: read, never written
  std::vector<HotkeyConfig> additional_hotkeys;  // legacy: read, never written
  bool auto_start_on_login = false;
  bool minimize_to_tray = true;
  bool copy_to_clipboard_automatically = true;
  bool is_push_to_talk_mode = false;
  AsrModel selected_model = AsrModel::ParakeetEn;
  bool model_downloaded = false;
  bool use_ai_enhancement = false;
  LlmRuntime llm_runtime = LlmRuntime::Embedded;
  std::string ollama_url;
  std::string ai_model;
  std::vector<AiPrompt> custom_prompts;
  std::string selected_prompt_name;
  std::vector<DictionaryEntry> dictionary;
  bool voice_commands_enabled = true;
  bool history_enabled = true;
  std::vector<PerAppMode> per_app_modes;
  std::vector<Snippet> snippets;
  std::vector<std::string> languages;
  std::optional<std::string> audio_device;
  int32_t tts_voice = 0;
  float tts_pace = 1.0f;
  float tts_volume = 1.0f;
  std::optional<std::string> tts_output_device;
  std::map<std::string, int32_t> tts_voice_by_language;  // std::string orders keys by their bytes
  bool cue_sounds = false;

  // The default record.
  static AppSettings defaults();

  bool operator==(const AppSettings&) const = default;
};

// The primary dictation binding: Ctrl+Win, push-to-talk.
HotkeyConfig default_dictation_binding();

// The four further default bindings (read selection, read clipboard, Edit Mode, stop speaking).
std::vector<HotkeyConfig> default_bindings();

inline constexpr std::array<std::string_view, 29> PARAKEET_MULTI_LANGUAGES = {
    "ar", "bg", "ca", "cs", "da", "de", "el", "en", "es", "et", "eu", "fi", "fr", "ga", "hr",
    "hu", "it", "lt", "lv", "mt", "nl", "pl", "pt", "ro", "sk", "sl", "sv", "tr", "uk"};
inline constexpr std::array<std::string_view, 14> V4_REFRESH_LANGUAGES = {
    "en", "de", "fr", "it", "es", "pt", "el", "nl", "pl", "ar", "vi", "zh", "ja", "ko"};

// True when the code, trimmed of white space, equals an entry of `table` ignoring ASCII case.
bool language_in(std::string_view code, std::span<const std::string_view> table);

// The speech model recommended for a list of language codes.
AsrModel auto_pick_asr_model(const std::vector<std::string>& languages);

// Ceilings on what a settings update may carry, far above any real use: lists by their entries, texts by
// their bytes (prompts and snippet expansions may be long, names and patterns are short).
inline constexpr size_t kMaxSettingsListEntries = 10'000;
inline constexpr size_t kMaxLongTextBytes = size_t{64} * 1024;
inline constexpr size_t kMaxShortTextBytes = size_t{4} * 1024;

// Refuses a record past those ceilings, naming the key and the limit: "Dictionary has 200000 entries; at
// most 10000 are allowed", "SelectedPromptName is 67108864 bytes long; at most 4096 are allowed".
core::Status check_settings_sizes(const AppSettings& settings);

// Whether an entry's texts are within their ceilings; a list entry that is not is left out of a record read
// from the file.
bool fits_settings_sizes(const AiPrompt& prompt);
bool fits_settings_sizes(const DictionaryEntry& entry);
bool fits_settings_sizes(const PerAppMode& mode);
bool fits_settings_sizes(const Snippet& snippet);

// What reading the file left out of one list on the way, by the rules of `fit_settings_sizes`: entries with
// a text over its ceiling, and the fitting entries after the first kMaxSettingsListEntries.
struct ListLeftOut {
  size_t over_limit = 0;
  size_t past_ceiling = 0;
};

// The lists that may be cut while the file is read: the migration never looks at them, so cutting them
// first gives the record that cutting them after the migration gives, without holding a huge file's lists
// whole.
struct SizesLeftOut {
  ListLeftOut custom_prompts;
  ListLeftOut dictionary;
  ListLeftOut per_app_modes;
  ListLeftOut snippets;
};

// Brings a record read from the file within the same ceilings, keeping what fits: an entry with a text over
// its ceiling is left out, a list keeps its first entries up to its ceiling, and a text of its own over its
// ceiling takes its default. Says what was left out, one note per key ("Dictionary: kept the first 10000
// of 200000 entries"), counting what the reading already left out (`read`); none when everything fits.
std::vector<std::string> fit_settings_sizes(AppSettings& settings, const SizesLeftOut& read = {});

// Reads the settings in force. Services that follow the settings hold one of these, not the whole state.
using SettingsReader = std::function<AppSettings()>;

}  // namespace murmelo::settings
