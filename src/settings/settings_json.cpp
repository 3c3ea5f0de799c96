/*
 * Turns the settings document into an AppSettings record and back into text. Reading is written
 * once as templates over a reader type, so the same field code serves raw bytes through a
 * TextReader and an already parsed value through a ValueReader. Each record pairs a key table with
 * a switch over field indices, and nested lists and records call the smaller readers in turn. Each
 * record reader fills a local copy and hands it over only on success, so a failed read leaves the
 * caller's object as it was. Rendering goes through a small indenting writer, with the keys
 * spelled out again by hand, so a new setting has to be added in the table, in the switch and in
 * the renderer.
 */
#include "settings/settings_json.h"

#include <cmath>

#include <fmt/format.h>

#include "core/float_text.h"
#include "core/json_strict.h"
#include "core/log.h"

namespace murmelo::settings {
namespace {

using core::json_strict::RecordShape;

constexpr std::string_view kLogTarget = "murmelo_lib::settings";

// Builds a bit mask with one bit per field index: required({0, 1, 2}) gives binary 111, which is
// 7, and required({0, 1}) gives 3. The indices are positions in the matching key table, so moving
// a key changes which field a bit stands for. An index must stay below 64, the width of the mask.
constexpr uint64_t required(std::initializer_list<size_t> fields) {
  uint64_t mask = 0;
  for (size_t f : fields) mask |= uint64_t{1} << f;
  return mask;
}

// The position of a key in these tables is the field index that the read callbacks switch on and
// that the required masks refer to. Reordering a table without its switch would put values into
// the wrong members.
constexpr std::string_view kHotkeyKeys[] = {"ModifierKeys", "VirtualKey", "DisplayName", "Mode", "Action"};
constexpr std::string_view kPromptKeys[] = {"Name", "SystemInstruction", "IsDefault"};
constexpr std::string_view kDictionaryKeys[] = {"Pattern", "Replacement", "WordBoundary"};
constexpr std::string_view kPerAppKeys[] = {"Name",       "App",     "SystemPrompt",
                                            "FormatHint", "Enabled", "CaptureSelection"};
constexpr std::string_view kAppMatchKeys[] = {"ExePattern", "ClassPattern"};
constexpr std::string_view kSnippetKeys[] = {"Trigger", "Expansion"};

// Top-level keys in declaration order; the array form follows the same order.
constexpr std::string_view kSettingsKeys[] = {"SchemaVersion",
                                              "FirstRunComplete",
                                              "Bindings",
                                              "Hotkey",
                                              "AdditionalHotkeys",
                                              "AutoStartOnLogin",
                                              "MinimizeToTray",
                                              "CopyToClipboardAutomatically",
                                              "IsPushToTalkMode",
                                              "SelectedModel",
                                              "ModelDownloaded",
                                              "UseAiEnhancement",
                                              "LlmRuntime",
                                              "OllamaUrl",
                                              "AiModel",
                                              "CustomPrompts",
                                              "SelectedPromptName",
                                              "Dictionary",
                                              "VoiceCommandsEnabled",
                                              "HistoryEnabled",
                                              "PerAppModes",
                                              "Snippets",
                                              "Languages",
                                              "AudioDevice",
                                              "TtsVoice",
                                              "TtsPace",
                                              "TtsVolume",
                                              "TtsOutputDevice",
                                              "TtsVoiceByLanguage",
                                              "CueSounds"};

// Mode and Action are left out of the mask, so a hotkey without them keeps the values a fresh
// HotkeyConfig starts with. The element count in the text is a plain literal and has to be changed
// by hand together with the key table.
const RecordShape kHotkeyShape{"struct HotkeyConfig", "struct HotkeyConfig with 5 elements", kHotkeyKeys,
                               required({0, 1, 2})};
const RecordShape kPromptShape{"struct AiPrompt", "struct AiPrompt with 3 elements", kPromptKeys,
                               required({0, 1, 2})};
const RecordShape kDictionaryShape{"struct DictionaryEntry", "struct DictionaryEntry with 3 elements",
                                   kDictionaryKeys, required({0, 1})};
// Only the name and the app match are marked required. The prompt, the format hint and the two
// switches fall back to what a new PerAppMode holds.
const RecordShape kPerAppShape{"struct PerAppMode", "struct PerAppMode with 6 elements", kPerAppKeys,
                               required({0, 1})};
const RecordShape kAppMatchShape{"struct AppMatch", "struct AppMatch with 2 elements", kAppMatchKeys,
                                 required({0})};
const RecordShape kSnippetShape{"struct Snippet", "struct Snippet with 2 elements", kSnippetKeys,
                                required({0, 1})};
// The mask is 0, so no top-level key is marked required. What a missing key yields is decided by
// the starting record in read_settings.
const RecordShape kSettingsShape{"struct AppSettings", "struct AppSettings with 30 elements", kSettingsKeys,
                                 0};

// Names that count as expected leftovers: they load as the default model with an info line, where
// any other unrecognised name gets a warning.
constexpr std::string_view kLegacyAsrModelNames[] = {"Tiny", "Base", "Small", "Medium", "WhisperBase"};

// Reads a name and converts its position in the table straight to the enumerator of that value.
// This holds only while the table lists the names in the order of the enumerators, counted from 0;
// enum_name relies on the same order when writing.
template <class R, class E, size_t N>
bool read_enum(R& r, const std::array<std::string_view, N>& names, E& out) {
  size_t index = 0;
  if (!r.read_enum(names, index)) return false;
  out = static_cast<E>(index);
  return true;
}

// Speech-model names are read leniently: an old or unknown name loads as the default model.
template <class R>
bool read_asr_model(R& r, AsrModel& out) {
  std::string name;
  if (!r.read_string(name, "a string")) return false;
  // Current names are tried first, so the legacy list is consulted only for a name that no longer
  // maps to a model.
  if (auto m = asr_model_from_name(name)) {
    out = *m;
    return true;
  }
  const bool legacy = std::find(std::begin(kLegacyAsrModelNames), std::end(kLegacyAsrModelNames), name) !=
                      std::end(kLegacyAsrModelNames);
  if (legacy) {
    core::log::info(kLogTarget, fmt::format("migrating legacy ASR model `{}` -> default", name));
  } else {
    core::log::warn(kLogTarget, fmt::format("unknown AsrModel `{}`; using default", name));
  }
  // Returning true here lets the rest of the document load. "Tiny" and a misspelt name both end up
  // as ParakeetEn and differ only in the log line; only a value the reader refuses as a string
  // fails the read. The next render then writes the default's name in place of the old one.
  out = AsrModel::ParakeetEn;
  return true;
}

// Collects the elements in a local vector and replaces the target only once the whole sequence has
// been read. A failing element stops the read and leaves the previous contents of out alone; a
// successful read replaces them and does not append.
template <class R, class T, class ReadOne>
bool read_list(R& r, std::vector<T>& out, ReadOne read_one) {
  std::vector<T> items;
  if (!r.read_seq([&] {
        T item{};
        if (!read_one(r, item)) return false;
        items.push_back(std::move(item));
        return true;
      })) {
    return false;
  }
  out = std::move(items);
  return true;
}

// A list the file may hold far more of than a record keeps: only the entries `fit_settings_sizes` would
// keep are held, the others are read (so the file is checked as a whole) and counted. Without `left_out`
// the list is read whole.
template <class R, class T, class ReadOne>
bool read_bounded_list(R& r, std::vector<T>& out, ReadOne read_one, ListLeftOut* left_out) {
  if (left_out == nullptr) return read_list(r, out, read_one);
  std::vector<T> items;
  ListLeftOut counted;
  if (!r.read_seq([&] {
        T item{};
        if (!read_one(r, item)) return false;
        // The size check comes before the ceiling check, so an oversized entry never takes up one
        // of the kMaxSettingsListEntries places. If the first entry is too large and exactly that
        // many fitting ones follow, all of those are kept, over_limit is 1 and past_ceiling is 0.
        // An oversized entry after the list is full still counts as over_limit.
        if (!fits_settings_sizes(item)) {
          ++counted.over_limit;
        } else if (items.size() < kMaxSettingsListEntries) {
          items.push_back(std::move(item));
        } else {
          ++counted.past_ceiling;
        }
        // A dropped entry still reports success, because false would make the whole document fail.
        return true;
      })) {
    return false;
  }
  out = std::move(items);
  *left_out = counted;
  return true;
}

// Gives string reading the same (reader, target) signature as the record readers, so it can be
// passed to read_list for plain string lists.
template <class R>
bool read_text(R& r, std::string& out) {
  return r.read_string(out, "a string");
}

// The callback receives the field's index, whichever key order the document uses, and reads the
// value into the local record. The default branch stands for the last key, here index 4, Action. A
// key added to the table without a case of its own would land there and be read as an action name.
template <class R>
bool read_hotkey(R& r, HotkeyConfig& out) {
  HotkeyConfig h;
  uint64_t seen = 0;
  const bool ok = r.read_record(
      kHotkeyShape,
      [&](size_t f) {
        switch (f) {
          case 0:
            return r.read_i32(h.modifier_keys);
          case 1:
            return r.read_i32(h.virtual_key);
          case 2:
            return read_text(r, h.display_name);
          case 3:
            return read_enum(r, kHotkeyModeNames, h.mode);
          default:
            return read_enum(r, kHotkeyActionNames, h.action);
        }
      },
      seen);
  // Handed over only after the whole record was accepted, so a hotkey that breaks off half way
  // never shows up partly filled.
  if (ok) out = std::move(h);
  return ok;
}

template <class R>
bool read_prompt(R& r, AiPrompt& out) {
  AiPrompt p;
  uint64_t seen = 0;
  const bool ok = r.read_record(
      kPromptShape,
      [&](size_t f) {
        switch (f) {
          case 0:
            return read_text(r, p.name);
          case 1:
            return read_text(r, p.system_instruction);
          default:
            return r.read_bool(p.is_default);
        }
      },
      seen);
  if (ok) out = std::move(p);
  return ok;
}

// WordBoundary is the one optional field here; without it the entry keeps the value a new
// DictionaryEntry starts with.
template <class R>
bool read_dictionary_entry(R& r, DictionaryEntry& out) {
  DictionaryEntry d;
  uint64_t seen = 0;
  const bool ok = r.read_record(
      kDictionaryShape,
      [&](size_t f) {
        switch (f) {
          case 0:
            return read_text(r, d.pattern);
          case 1:
            return read_text(r, d.replacement);
          default:
            return r.read_bool(d.word_boundary);
        }
      },
      seen);
  if (ok) out = std::move(d);
  return ok;
}

// With two keys a single test picks the target: index 0 is ExePattern and index 1 is ClassPattern.
// A third key would need a switch, since anything other than 0 goes to class_pattern.
template <class R>
bool read_app_match(R& r, AppMatch& out) {
  AppMatch m;
  uint64_t seen = 0;
  const bool ok = r.read_record(
      kAppMatchShape, [&](size_t f) { return read_text(r, f == 0 ? m.exe_pattern : m.class_pattern); }, seen);
  if (ok) out = std::move(m);
  return ok;
}

template <class R>
bool read_per_app_mode(R& r, PerAppMode& out) {
  PerAppMode m;
  uint64_t seen = 0;
  const bool ok = r.read_record(
      kPerAppShape,
      [&](size_t f) {
        switch (f) {
          case 0:
            return read_text(r, m.name);
          case 1:
            // The match is a record of its own inside this one, so a missing ExePattern there
            // makes the whole per-app entry fail, and with it the list and the document.
            return read_app_match(r, m.app);
          case 2:
            return read_text(r, m.system_prompt);
          case 3:
            return read_enum(r, kFormatHintNames, m.format_hint);
          case 4:
            return r.read_bool(m.enabled);
          default:
            return r.read_bool(m.capture_selection);
        }
      },
      seen);
  if (ok) out = std::move(m);
  return ok;
}

template <class R>
bool read_snippet(R& r, Snippet& out) {
  Snippet s;
  uint64_t seen = 0;
  const bool ok = r.read_record(
      kSnippetShape, [&](size_t f) { return read_text(r, f == 0 ? s.trigger : s.expansion); }, seen);
  if (ok) out = std::move(s);
  return ok;
}

// Reads an object whose keys are free text instead of a fixed set, so there is no shape and no
// required mask. Values are read as 32-bit integers, and one that cannot be read as such fails the
// whole map.
template <class R>
bool read_voice_map(R& r, std::map<std::string, int32_t>& out) {
  std::map<std::string, int32_t> map;
  if (!r.read_map([&](std::string key) {
        int32_t v = 0;
        if (!r.read_i32(v)) return false;
        map[std::move(key)] = v;  // a repeated code keeps the later value
        return true;
      })) {
    return false;
  }
  out = std::move(map);
  return true;
}

// Reads the complete document. The optional left_out selects the mode: with it the four user-grown
// lists are cut to their limits while being read, without it they are held whole.
template <class R>
bool read_settings(R& r, AppSettings& out, SizesLeftOut* left_out = nullptr) {
  // Missing keys: most come from the default record; the schema version reads as 0 and the bindings as
  // empty, so that the migration recognises an old document.
  AppSettings s = AppSettings::defaults();
  // Both resets must come before the read, because the defaults would otherwise make an old
  // document look current. A file without SchemaVersion and Bindings thus arrives with version 0
  // and no bindings, whatever the default record contains.
  s.schema_version = 0;
  s.bindings.clear();
  uint64_t seen = 0;
  // Turns a member of SizesLeftOut into a pointer to that list's counters, or null when nothing is
  // being counted. The null is what makes read_bounded_list fall back to the plain read_list.
  const auto bounded = [left_out](ListLeftOut SizesLeftOut::*list) {
    return left_out != nullptr ? &(left_out->*list) : nullptr;
  };
  const bool ok = r.read_record(
      kSettingsShape,
      [&](size_t f) {
        // The case numbers follow kSettingsKeys, from 0 for SchemaVersion to 29 for CueSounds.
        // Inserting a key in the middle of the table shifts all later numbers, and the compiler
        // would not object where the types happen to match, as with neighbouring booleans.
        switch (f) {
          case 0:
            return r.read_u32(s.schema_version);
          case 1:
            return r.read_bool(s.first_run_complete);
          case 2:
            return read_list(r, s.bindings, read_hotkey<R>);
          case 3:
            // The older single hotkey and the additional ones are still read, but into their own
            // members and not into bindings. render_settings_json writes neither, so they have to
            // be carried over before a save if they are to last.
            return read_hotkey(r, s.hotkey);
          case 4:
            return read_list(r, s.additional_hotkeys, read_hotkey<R>);
          case 5:
            return r.read_bool(s.auto_start_on_login);
          case 6:
            return r.read_bool(s.minimize_to_tray);
          case 7:
            return r.read_bool(s.copy_to_clipboard_automatically);
          case 8:
            return r.read_bool(s.is_push_to_talk_mode);
          case 9:
            return read_asr_model(r, s.selected_model);
          case 10:
            return r.read_bool(s.model_downloaded);
          case 11:
            return r.read_bool(s.use_ai_enhancement);
          case 12:
            return read_enum(r, kLlmRuntimeNames, s.llm_runtime);
          case 13:
            return read_text(r, s.ollama_url);
          case 14:
            return read_text(r, s.ai_model);
          case 15:
            return read_bounded_list(r, s.custom_prompts, read_prompt<R>,
                                     bounded(&SizesLeftOut::custom_prompts));
          case 16:
            return read_text(r, s.selected_prompt_name);
          case 17:
            return read_bounded_list(r, s.dictionary, read_dictionary_entry<R>,
                                     bounded(&SizesLeftOut::dictionary));
          case 18:
            return r.read_bool(s.voice_commands_enabled);
          case 19:
            return r.read_bool(s.history_enabled);
          case 20:
            return read_bounded_list(r, s.per_app_modes, read_per_app_mode<R>,
                                     bounded(&SizesLeftOut::per_app_modes));
          case 21:
            return read_bounded_list(r, s.snippets, read_snippet<R>, bounded(&SizesLeftOut::snippets));
          case 22:
            // Languages and the bindings use the unbounded reader, so no entries are dropped or
            // counted here even when left_out is given.
            return read_list(r, s.languages, read_text<R>);
          case 23:
            return r.read_optional_string(s.audio_device);
          case 24:
            return r.read_i32(s.tts_voice);
          case 25:
            return r.read_f32(s.tts_pace);
          case 26:
            return r.read_f32(s.tts_volume);
          case 27:
            return r.read_optional_string(s.tts_output_device);
          case 28:
            return read_voice_map(r, s.tts_voice_by_language);
          default:
            return r.read_bool(s.cue_sounds);
        }
      },
      seen);
  if (!ok) return false;
  out = std::move(s);
  return true;
}

// ---- rendering ------------------------------------------------------------------------------------------

void append_json_string(std::string& out, std::string_view s) {
  // Appends the text with its surrounding quotes. Quotes, backslashes and control characters are
  // escaped because JSON does not allow them bare inside a string. For example, a"b is written as
  // "a\"b".
  out += '"';
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// A pretty printer for the fixed layout: members and elements one per line, two spaces per level,
// empty containers closed on their own line.
class PrettyWriter {
 public:
  // Opens a container and pushes a flag meaning "nothing written in it yet". The depth of first_
  // is also the indentation level, so each begin needs exactly one matching end.
  void begin(char open) {
    out_ += open;
    first_.push_back(true);
  }
  void end(char close) {
    const bool empty = first_.back();
    // The flag is popped before the line break so that the closing bracket lines up with the line
    // that opened the container. An empty container gets no line break at all and comes out as []
    // or {}.
    first_.pop_back();
    if (!empty) newline();
    out_ += close;
  }
  // Starts a member and leaves the output right after the colon. Exactly one value must follow,
  // either through raw() or by opening a container with begin().
  void key(std::string_view k) {
    item();
    append_json_string(out_, k);
    out_ += ": ";
  }
  void item() {
    // The comma is written before an element and not after it, so the last one never has a
    // trailing comma. Needs an open container, since first_.back() on an empty vector is
    // undefined.
    if (!first_.back()) out_ += ',';
    first_.back() = false;
    newline();
  }
  std::string& raw() { return out_; }
  // Moves the text out of the writer, so it belongs at the very end, once all containers are
  // closed.
  std::string take() { return std::move(out_); }

 private:
  void newline() {
    out_ += '\n';
    // Two spaces per open container: a key directly in the outer object has one level open and
    // gets 2 spaces, a key of a hotkey inside Bindings has three open and gets 6.
    out_.append(2 * first_.size(), ' ');
  }
  std::string out_;
  std::vector<bool> first_;
};

// The inverse of read_enum. The index is not checked, so the value must be an enumerator that has
// an entry in the table.
template <size_t N>
std::string_view enum_name(const std::array<std::string_view, N>& names, auto value) {
  return names[static_cast<size_t>(value)];
}

void write_string(PrettyWriter& w, std::string_view s) { append_json_string(w.raw(), s); }

void write_hotkey(PrettyWriter& w, const HotkeyConfig& h) {
  w.begin('{');
  w.key("ModifierKeys");
  w.raw() += std::to_string(h.modifier_keys);
  w.key("VirtualKey");
  w.raw() += std::to_string(h.virtual_key);
  w.key("DisplayName");
  write_string(w, h.display_name);
  w.key("Mode");
  write_string(w, enum_name(kHotkeyModeNames, h.mode));
  w.key("Action");
  write_string(w, enum_name(kHotkeyActionNames, h.action));
  w.end('}');
}

void write_bool(PrettyWriter& w, bool b) { w.raw() += b ? "true" : "false"; }

// Calls item() before each element, which takes care of the comma and the line break; write_one
// adds only the element's own text and must leave any container it opens closed again.
template <class T, class WriteOne>
void write_list(PrettyWriter& w, const std::vector<T>& items, WriteOne write_one) {
  w.begin('[');
  for (const auto& item : items) {
    w.item();
    write_one(w, item);
  }
  w.end(']');
}

}  // namespace

core::Result<AppSettings> deserialize_app_settings(std::string_view bytes) {
  core::json_strict::TextReader reader(bytes);
  AppSettings settings;
  // finish() is reached only when the record itself was read, and a document counts as accepted
  // only if both succeed. The error text comes from the reader, which must therefore outlive the
  // check.
  if (!read_settings(reader, settings) || !reader.finish()) return core::Error(reader.error_text());
  return settings;
}

core::Result<AppSettings> deserialize_app_settings(std::string_view bytes, SizesLeftOut& left_out) {
  core::json_strict::TextReader reader(bytes);
  AppSettings settings;
  // Counted in a local and copied out after finish(), so on an error the caller's left_out keeps
  // its earlier contents.
  SizesLeftOut counted;
  if (!read_settings(reader, settings, &counted) || !reader.finish()) return core::Error(reader.error_text());
  left_out = counted;
  return settings;
}

// Runs the same field code over a parsed value. No counters are passed, so all lists are taken
// whole and any size limits are the caller's concern.
core::Result<AppSettings> deserialize_app_settings_value(const nlohmann::json& value) {
  core::json_strict::ValueReader reader(value);
  AppSettings settings;
  if (!read_settings(reader, settings)) return core::Error(reader.error_text());
  return settings;
}

std::string render_f32(float v) {
  // JSON has no number form for NaN or the infinities, so they are caught before the formatting.
  if (!std::isfinite(v)) return "null";
  return core::shortest_text(v, core::FloatLayout{-6, 12, true});
}

// Emits the keys by hand in table order, leaving out Hotkey and AdditionalHotkeys. The names must
// match kSettingsKeys and the nested key tables letter for letter, as nothing ties the two
// together at compile time. The record is written as given, without migrating it or cutting its
// lists.
std::string render_settings_json(const AppSettings& s) {
  PrettyWriter w;
  w.begin('{');
  w.key("SchemaVersion");
  w.raw() += std::to_string(s.schema_version);
  w.key("FirstRunComplete");
  write_bool(w, s.first_run_complete);
  w.key("Bindings");
  write_list(w, s.bindings, write_hotkey);
  w.key("AutoStartOnLogin");
  write_bool(w, s.auto_start_on_login);
  w.key("MinimizeToTray");
  write_bool(w, s.minimize_to_tray);
  w.key("CopyToClipboardAutomatically");
  write_bool(w, s.copy_to_clipboard_automatically);
  w.key("IsPushToTalkMode");
  write_bool(w, s.is_push_to_talk_mode);
  w.key("SelectedModel");
  write_string(w, asr_model_name(s.selected_model));
  w.key("ModelDownloaded");
  write_bool(w, s.model_downloaded);
  w.key("UseAiEnhancement");
  write_bool(w, s.use_ai_enhancement);
  w.key("LlmRuntime");
  write_string(w, enum_name(kLlmRuntimeNames, s.llm_runtime));
  w.key("OllamaUrl");
  write_string(w, s.ollama_url);
  w.key("AiModel");
  write_string(w, s.ai_model);
  w.key("CustomPrompts");
  write_list(w, s.custom_prompts, [](PrettyWriter& pw, const AiPrompt& p) {
    pw.begin('{');
    pw.key("Name");
    write_string(pw, p.name);
    pw.key("SystemInstruction");
    write_string(pw, p.system_instruction);
    pw.key("IsDefault");
    write_bool(pw, p.is_default);
    pw.end('}');
  });
  w.key("SelectedPromptName");
  write_string(w, s.selected_prompt_name);
  w.key("Dictionary");
  write_list(w, s.dictionary, [](PrettyWriter& pw, const DictionaryEntry& d) {
    pw.begin('{');
    pw.key("Pattern");
    write_string(pw, d.pattern);
    pw.key("Replacement");
    write_string(pw, d.replacement);
    pw.key("WordBoundary");
    write_bool(pw, d.word_boundary);
    pw.end('}');
  });
  w.key("VoiceCommandsEnabled");
  write_bool(w, s.voice_commands_enabled);
  w.key("HistoryEnabled");
  write_bool(w, s.history_enabled);
  w.key("PerAppModes");
  write_list(w, s.per_app_modes, [](PrettyWriter& pw, const PerAppMode& m) {
    pw.begin('{');
    pw.key("Name");
    write_string(pw, m.name);
    pw.key("App");
    // The nested object is opened directly after its key. With the outer object, the list, the
    // mode and this object open, its members are indented by 8 spaces.
    pw.begin('{');
    pw.key("ExePattern");
    write_string(pw, m.app.exe_pattern);
    pw.key("ClassPattern");
    write_string(pw, m.app.class_pattern);
    pw.end('}');
    pw.key("SystemPrompt");
    write_string(pw, m.system_prompt);
    pw.key("FormatHint");
    write_string(pw, enum_name(kFormatHintNames, m.format_hint));
    pw.key("Enabled");
    write_bool(pw, m.enabled);
    pw.key("CaptureSelection");
    write_bool(pw, m.capture_selection);
    pw.end('}');
  });
  w.key("Snippets");
  write_list(w, s.snippets, [](PrettyWriter& pw, const Snippet& sn) {
    pw.begin('{');
    pw.key("Trigger");
    write_string(pw, sn.trigger);
    pw.key("Expansion");
    write_string(pw, sn.expansion);
    pw.end('}');
  });
  w.key("Languages");
  write_list(w, s.languages, [](PrettyWriter& pw, const std::string& l) { write_string(pw, l); });
  w.key("AudioDevice");
  // An unset device is written as null and an empty name as "", so the two stay distinct in the
  // file.
  if (s.audio_device) {
    write_string(w, *s.audio_device);
  } else {
    w.raw() += "null";
  }
  w.key("TtsVoice");
  w.raw() += std::to_string(s.tts_voice);
  // A non-finite factor would be written as null, which the reader refuses: the next start would then
  // quarantine the whole file. Such a value is written as 1.0, the value the migration repairs it to.
  w.key("TtsPace");
  w.raw() += render_f32(std::isfinite(s.tts_pace) ? s.tts_pace : 1.0f);
  w.key("TtsVolume");
  w.raw() += render_f32(std::isfinite(s.tts_volume) ? s.tts_volume : 1.0f);
  w.key("TtsOutputDevice");
  if (s.tts_output_device) {
    write_string(w, *s.tts_output_device);
  } else {
    w.raw() += "null";
  }
  w.key("TtsVoiceByLanguage");
  w.begin('{');
  // std::map iterates in key order, so the same entries give the same text whatever order they
  // were added in. The codes are free text and go through key(), which escapes them.
  for (const auto& [code, voice] : s.tts_voice_by_language) {
    w.key(code);
    w.raw() += std::to_string(voice);
  }
  w.end('}');
  w.key("CueSounds");
  write_bool(w, s.cue_sounds);
  w.end('}');
  return w.take();
}

}  // namespace murmelo::settings
