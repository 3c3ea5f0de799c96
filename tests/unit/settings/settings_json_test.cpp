/*
 * Pins how settings are read and written, down to the error texts. Text goes through
 * deserialize_app_settings, whose errors carry a line and column; a JSON value that is already
 * parsed goes through deserialize_app_settings_value, whose errors have no position. Both accept a
 * record as an object or as an array in field order and fill what is missing. render_settings_json
 * writes the record back, checked against a golden file, by round trips and by fragments of its
 * text.
 */
#include "settings/settings_json.h"

#include <bit>
#include <cmath>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log_capture.h"
#include "test_support.h"

namespace murmelo::settings {
namespace {

// The document before the thirtieth element's closing bracket: all thirty keys in array form.
const std::string kThirtyElements =
    R"([13,false,[],{"ModifierKeys":1,"VirtualKey":0,"DisplayName":"x"},[],false,true,true,false,)"
    R"("ParakeetEn",false,false,"Embedded","u","m",[],"Default",[],true,true,[],[],[],null,0,1.0,1.0,null,{},false)";

// An accepted text comes back as "<ok>", so a table row that should have been refused shows up as
// a plain mismatch.
std::string error_of(std::string_view text) {
  auto r = deserialize_app_settings(text);
  return r ? std::string("<ok>") : r.error().to_string();
}

// Lines count from 1, and the column is the number of bytes read on that line. Empty text is
// therefore at column 0, and "null", refused once it is read whole, at column 4.
std::string at(const std::string& message, size_t line, size_t column) {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

TEST(SettingsDocument, RefusesWithExactMessageAndPosition) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // A missing field is known only when the object closes, so the column is that of the closing
  // brace: its index from 0, plus 1.
  const std::string missing = R"({"Bindings":[{"ModifierKeys":10,"VirtualKey":0}]})";
  // Variant names are case-sensitive. The error stands at the closing quote of the name, just
  // before the brace, so the index of the brace is already the right column.
  const std::string bad_mode =
      R"({"Bindings":[{"ModifierKeys":10,"VirtualKey":0,"DisplayName":"x","Mode":"pushToTalk"}]})";
  // Keys are case-sensitive as well: "modifierKeys" is skipped as unknown, and the error is about
  // the field that is then missing.
  const std::string lower_key = R"({"Bindings":[{"modifierKeys":1,"VirtualKey":0,"DisplayName":"x"}]})";
  // The second key is refused even though it repeats the same value. Adding 9, the length of
  // "Trigger" with its quotes, to the index of its opening quote gives the column of the closing
  // one.
  const std::string dup_trigger = R"({"Snippets":[{"Trigger":"a","Trigger":"a","Expansion":"b"}]})";
  const std::string no_default = R"({"CustomPrompts":[{"Name":"a","SystemInstruction":"b"}]})";
  // null cannot begin a variant, so it is refused at its first byte, unlike the null given for a
  // boolean, which is read to its end and refused there.
  const std::string null_mode =
      R"({"Bindings":[{"ModifierKeys":10,"VirtualKey":0,"DisplayName":"x","Mode":null}]})";
  // A wrong type or range is reported at the last byte of the value: 2147483648, one past the
  // largest i32, ends at column 22. A syntax error is reported at the byte that breaks the rule,
  // such as the brace after a trailing comma at column 21. A repeated key counts even if its first
  // value was null. An array with too many elements is refused at the first surplus one, and one
  // with too few at its closing bracket.
  const Case cases[] = {
      {"", at("EOF while parsing a value", 1, 0)},
      {"  \n ", at("EOF while parsing a value", 2, 1)},
      {"null", at("invalid type: null, expected struct AppSettings", 1, 4)},
      {"\"x\"", at("invalid type: string \"x\", expected struct AppSettings", 1, 3)},
      {"\xEF\xBB\xBF{}", at("expected value", 1, 1)},
      {R"({"SchemaVersion":13,"SchemaVersion":13})", at("duplicate field `SchemaVersion`", 1, 35)},
      {R"({"AudioDevice":null,"AudioDevice":"x"})", at("duplicate field `AudioDevice`", 1, 33)},
      {R"({"TtsVoice":2147483648})", at("invalid value: integer `2147483648`, expected i32", 1, 22)},
      {R"({"SchemaVersion":-1})", at("invalid value: integer `-1`, expected u32", 1, 19)},
      {R"({"SchemaVersion":13.0})", at("invalid type: floating point `13.0`, expected u32", 1, 21)},
      {R"({"SchemaVersion":4294967296})", at("invalid value: integer `4294967296`, expected u32", 1, 27)},
      {R"({"FirstRunComplete":null})", at("invalid type: null, expected a boolean", 1, 24)},
      {R"({"SelectedModel":null})", at("invalid type: null, expected a string", 1, 21)},
      {"{\n  \"Bindings\": null\n}", at("invalid type: null, expected a sequence", 2, 18)},
      {R"({"Bindings":{}})", at("invalid type: map, expected a sequence", 1, 12)},
      {R"({"TtsVoiceByLanguage":[]})", at("invalid type: sequence, expected a map", 1, 22)},
      {R"({"TtsPace":"fast"})", at("invalid type: string \"fast\", expected f32", 1, 17)},
      {R"({"SchemaVersion":13,})", at("trailing comma", 1, 21)},
      {"[13,]", at("trailing comma", 1, 5)},
      {R"({"SchemaVersion":13}{})", at("trailing characters", 1, 21)},
      {kThirtyElements + ",1]", at("trailing characters", 1, kThirtyElements.size() + 2)},
      {R"({"Other":tru})", at("expected ident", 1, 13)},
      {R"({"Other":[1,]})", at("expected value", 1, 13)},
      {R"({"SchemaVersion" 13})", at("expected `:`", 1, 18)},
      {R"({"SchemaVersion":13 "x":1})", at("expected `,` or `}`", 1, 21)},
      {"{1:2}", at("key must be a string", 1, 2)},
      {"[13", at("EOF while parsing a list", 1, 3)},
      {R"({"AiModel":"abc)", at("EOF while parsing a string", 1, 15)},
      {R"({"AiModel":"a\qb"})", at("invalid escape", 1, 15)},
      {R"({"AiModel":"\ud800x"})", at("unexpected end of hex escape", 1, 19)},
      {R"({"AiModel":"\udc00"})", at("lone leading surrogate in hex escape", 1, 18)},
      {"{\"AiModel\":\"a\x01\"}",
       at("control character (\\u0000-\\u001F) found while parsing a string", 1, 14)},
      {"{\"AiModel\":\"\xff\"}", at("invalid unicode code point", 1, 13)},
      {R"({"TtsPace":01})", at("invalid number", 1, 13)},
      {R"({"TtsPace":1.})", at("invalid number", 1, 14)},
      {R"({"TtsPace":1e999})", at("number out of range", 1, 16)},
      // An exponent past 32 bits is refused at its overflowing digit, not at the end of the number.
      {R"({"TtsPace":1e99999999999})", at("number out of range", 1, 23)},
      {missing, at("missing field `DisplayName`", 1, missing.find("}]") + 1)},
      {R"({"Bindings":[{"DisplayName":"x"}]})", at("missing field `ModifierKeys`", 1, 32)},
      {lower_key, at("missing field `ModifierKeys`", 1, lower_key.find("}]") + 1)},
      {dup_trigger, at("duplicate field `Trigger`", 1, dup_trigger.rfind("\"Trigger\"") + 9)},
      {bad_mode,
       at("unknown variant `pushToTalk`, expected `Toggle` or `PushToTalk`", 1, bad_mode.find("}]"))},
      {null_mode, at("expected value", 1, null_mode.find("null") + 1)},
      {R"({"LlmRuntime":"ollama"})",
       at("unknown variant `ollama`, expected one of `Embedded`, `Ollama`, `Disabled`", 1, 22)},
      {no_default, at("missing field `IsDefault`", 1, no_default.find("}]") + 1)},
      {R"({"PerAppModes":[["n"]]})",
       at("invalid length 1, expected struct PerAppMode with 6 elements", 1, 21)},
      {R"({"Bindings":[[1,0,"x","Toggle","Dictate",1]]})", at("trailing characters", 1, 42)},
  };
  for (const Case& c : cases) {
    // The text is printed on failure, since many rows differ by a single character.
    EXPECT_EQ(error_of(c.text), c.expected) << c.text;
  }
}

TEST(SettingsDocument, MissingKeysTakeTheirFillValues) {
  auto empty = deserialize_app_settings("{}");
  ASSERT_TRUE(empty) << empty.error().to_string();
  AppSettings expected = AppSettings::defaults();
  // Two fields are not filled from the defaults: a missing version reads as 0, so the document
  // counts as the oldest schema, and missing bindings stay empty for the migration to supply.
  expected.schema_version = 0;
  expected.bindings.clear();
  EXPECT_EQ(*empty, expected);
  EXPECT_EQ(empty->hotkey, default_dictation_binding());

  // The array form fills the same way, and the keyed and array forms agree.
  auto keyed = deserialize_app_settings(R"({"SchemaVersion":13})");
  // Elements are assigned by position and the version comes first, so a single element is enough
  // to set it.
  auto array = deserialize_app_settings("[13]");
  ASSERT_TRUE(keyed && array);
  EXPECT_EQ(keyed->schema_version, 13u);
  EXPECT_TRUE(keyed->bindings.empty());
  EXPECT_EQ(*keyed, *array);

  auto thirty = deserialize_app_settings(kThirtyElements + "]");
  ASSERT_TRUE(thirty) << thirty.error().to_string();
  // ollama_url is the fourteenth element, so a field added or moved before it would put another
  // value here.
  EXPECT_EQ(thirty->ollama_url, "u");
}

// Where the rules for this file differ from what JSON readers commonly do, or where a position was off.
TEST(SettingsDocument, PositionsAndValuesByTheFilesOwnRules) {
  struct Refused {
    std::string text;
    std::string expected;
  };
  // UTF-8 is checked byte by byte, so the column is that of the byte that breaks a sequence. In
  // "\xe2\x82(" that is the bracket, and in "\xed\xa0\x80" the second byte, because \xed may not
  // be followed by \xa0. \xc0 can never begin a sequence and is refused itself.
  // 18446744073709551616 is 2^64, one past the largest 64-bit integer, and still appears in the
  // message digit for digit.
  const Refused refused[] = {
      // The first byte that is not a hex digit.
      {R"({"AiModel":"\u12"})", at("invalid escape", 1, 17)},
      // Integer literals stay integers, however long.
      {R"({"SchemaVersion":18446744073709551616})",
       at("invalid value: integer `18446744073709551616`, expected u32", 1, 37)},
      {R"({"TtsVoice":-99999999999999999999})",
       at("invalid value: integer `-99999999999999999999`, expected i32", 1, 33)},
      {R"({"FirstRunComplete":18446744073709551616})",
       at("invalid type: integer `18446744073709551616`, expected a boolean", 1, 40)},
      // Bytes that are not UTF-8 are refused at the offending byte, in skipped values too.
      {"{\"Other\":\"a\xff"
       "b\"}",
       at("invalid unicode code point", 1, 12)},
      {"{\"Other\":[\"\xed\xa0\x80\"]}", at("invalid unicode code point", 1, 13)},
      {"{\"AiModel\":\"a\xc3\"}", at("invalid unicode code point", 1, 15)},
      {"{\"AiModel\":\"\xe2\x82(\"}", at("invalid unicode code point", 1, 15)},
      {"{\"\xc0\xafx\":1}", at("invalid unicode code point", 1, 3)},
      // An offending line feed stands at the end of its own line.
      {"{\"AiModel\":\"a\nb\"}",
       at("control character (\\u0000-\\u001F) found while parsing a string", 1, 14)},
      {"{\"Other\":nul\n}", at("expected ident", 1, 13)},
      {"{\n\"TtsPace\":1e\n}", at("invalid number", 2, 13)},
      // A repeated key is refused where it ends, before the white space after it.
      {"{\"TtsPace\":1,\"TtsPace\" \n :2}", at("duplicate field `TtsPace`", 1, 22)},
      // The end of the text is still counted after the last line feed.
      {"{\n", at("EOF while parsing an object", 2, 0)},
  };
  for (const Refused& c : refused) EXPECT_EQ(error_of(c.text), c.expected) << c.text;

  struct Read {
    std::string text;
    float tts_pace;
    int32_t tts_voice;
    uint32_t schema_version;
  };
  // 1.000000059604644775390625 is exactly halfway between 1 and the next float, and the tie goes
  // to the even one, 1. The longer text lies just above, so it must give the next float; reading
  // it as a double first would lose the last digit and end at 1. 16777217 is such a tie too. The
  // smallest i32 is written as a subtraction because 2147483648 does not fit an int.
  const Read read[] = {
      // The nearest float of the decimal text, not of a double rounded again.
      {R"({"TtsPace":1.000000059604644775390625000001})", std::nextafter(1.0f, 2.0f), 0, 0},
      {R"({"TtsPace":1.000000059604644775390625})", 1.0f, 0, 0},
      {R"({"TtsPace":16777217})", 16777216.0f, 0, 0},
      // -0 is an integer literal in range.
      {R"({"TtsVoice":-0,"SchemaVersion":-0,"TtsPace":-0})", -0.0f, 0, 0},
      {R"({"TtsVoice":-2147483648,"SchemaVersion":4294967295})", 1.0f, -2147483647 - 1, 4294967295u},
  };
  for (const Read& c : read) {
    auto r = deserialize_app_settings(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().to_string();
    // The bits are compared because == treats 0.0 and -0.0 as equal and would miss a lost sign.
    EXPECT_EQ(std::bit_cast<uint32_t>(r->tts_pace), std::bit_cast<uint32_t>(c.tts_pace)) << c.text;
    EXPECT_EQ(r->tts_voice, c.tts_voice) << c.text;
    EXPECT_EQ(r->schema_version, c.schema_version) << c.text;
  }
}

TEST(SettingsDocument, ReadsValuesByForm) {
  // This document mixes the accepted forms: records as objects and as arrays, a variant as a
  // string and as a one-key object, unknown keys with deeply nested values, escaped characters,
  // and white space after the end.
  auto r = deserialize_app_settings(R"({
    "schemaVersion": 5,
    "AudioDevice": null,
    "TtsVoice": -1,
    "TtsPace": 1,
    "TtsVolume": 12.5,
    "SchemaVersion": 4294967295,
    "Ignored": [[[{"a": [1, {"b": null, "c": "\u00e9"}]}]], -0.5e-3, true],
    "TtsVoiceByLanguage": {"fr": 1, "de": 2, "fr": 3},
    "Bindings": [[10, 0, "Ctrl+Win"], {"ModifierKeys": 9, "VirtualKey": 0, "DisplayName": "A",
                                       "Mode": {"PushToTalk": null}, "Extra": {"deep": [[{}]]}}],
    "Dictionary": [{"Pattern": "a", "Replacement": "b"}],
    "PerAppModes": [["n", {"ExePattern": "x"}]],
    "Languages": ["de", "de"],
    "AiModel": "caf\u00e9 \ud83d\ude00"
  }

  )");
  ASSERT_TRUE(r) << r.error().to_string();
  const AppSettings& s = *r;
  // The lower-case "schemaVersion" with 5 is an unknown key, so it neither sets the field nor
  // counts as a repeat of "SchemaVersion".
  EXPECT_EQ(s.schema_version, 4294967295u);
  EXPECT_EQ(s.audio_device, std::nullopt);
  EXPECT_EQ(s.tts_voice, -1);
  EXPECT_EQ(s.tts_pace, 1.0f);
  EXPECT_EQ(s.tts_volume, 12.5f);
  // In a free-form map a repeated key is allowed and the last value wins, so "fr" is 3. Repeating
  // a field of a record is an error instead.
  EXPECT_EQ(s.tts_voice_by_language, (std::map<std::string, int32_t>{{"de", 2}, {"fr", 3}}));
  ASSERT_EQ(s.bindings.size(), 2u);
  // The array form may stop early: with three elements given, the mode and the action take their
  // fill values.
  EXPECT_EQ(s.bindings[0], (HotkeyConfig{10, 0, "Ctrl+Win", HotkeyMode::Toggle, HotkeyAction::Dictate}));
  EXPECT_EQ(s.bindings[1].mode, HotkeyMode::PushToTalk);
  EXPECT_TRUE(s.dictionary.at(0).word_boundary);
  // The same holds for nested records, whose pattern object names just one of its two fields and
  // gets an empty string for the other.
  EXPECT_EQ(s.per_app_modes.at(0), (PerAppMode{"n", {"x", ""}, "", FormatHint::Default, false, false}));
  EXPECT_EQ(s.languages, (std::vector<std::string>{"de", "de"}));
  EXPECT_EQ(s.ai_model, "caf\xC3\xA9 \xF0\x9F\x98\x80");

  // 1e39 fits a double but not a float and reads as infinity, whereas 1e999 in the table of
  // refusals is out of range. For a version 10 document the migration later turns such a volume
  // into 1.
  auto huge = deserialize_app_settings(R"({"TtsVolume": 1e39})");
  ASSERT_TRUE(huge);
  EXPECT_TRUE(std::isinf(huge->tts_volume));

  // Exponents too long for 32 bits still read as zero where the value vanishes.
  auto tiny = deserialize_app_settings(R"({"TtsPace": 1e-99999999999, "TtsVolume": 0.0e99999999999})");
  ASSERT_TRUE(tiny) << tiny.error().to_string();
  EXPECT_EQ(tiny->tts_pace, 0.0f);
  EXPECT_EQ(tiny->tts_volume, 0.0f);
}

TEST(SettingsDocument, SpeechModelNamesAreReadLeniently) {
  testing::LogCapture logs;
  struct Case {
    std::string name;
    AsrModel model;
    std::string log_line;
  };
  // An unknown speech model does not cost the user the whole file: it becomes the default and is
  // logged, at INFO for a known old name and at WARN otherwise. An unknown LlmRuntime is refused.
  // The match is case-sensitive, so "parakeetMulti" counts as unknown.
  const Case cases[] = {
      {"WhisperTurbo", AsrModel::WhisperTurbo, ""},
      {"Medium", AsrModel::ParakeetEn, "INFO migrating legacy ASR model `Medium` -> default"},
      {"parakeetMulti", AsrModel::ParakeetEn, "WARN unknown AsrModel `parakeetMulti`; using default"},
  };
  for (const Case& c : cases) {
    auto r = deserialize_app_settings(R"({"SelectedModel":")" + c.name + "\"}");
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->selected_model, c.model);
    // An empty log_line means that the row makes no claim about the log.
    if (!c.log_line.empty()) {
      EXPECT_TRUE(logs.contains(c.log_line)) << c.log_line;
    }
  }
}

// The text is parsed into a JSON value first, so it has to be valid JSON; nlohmann's parser throws
// otherwise, before the code under test is reached.
std::string value_error_of(std::string_view json_text) {
  auto r = deserialize_app_settings_value(nlohmann::json::parse(json_text));
  return r ? std::string("<ok>") : r.error().to_string();
}

TEST(SettingsValue, RefusesWithBareMessages) {
  struct Case {
    std::string json;
    std::string expected;
  };
  // Some inputs refused in the document table get another wording here: a surplus element is an
  // invalid length, since the size of the array is known beforehand. nlohmann keeps object keys
  // sorted, so errors come in key order and not in text order: AiModel is reported before
  // TtsVoice, and Bindings before Snippets. A wrong type inside a binding comes before its missing
  // fields, which are checked last.
  const Case cases[] = {
      {"null", "invalid type: null, expected struct AppSettings"},
      {"true", "invalid type: boolean `true`, expected struct AppSettings"},
      {kThirtyElements + ",1]", "invalid length 31, expected fewer elements in array"},
      {R"({"Bindings":[[1,0,"x","Toggle","Dictate",1]]})",
       "invalid length 6, expected fewer elements in array"},
      {R"({"Bindings":[[1,0]]})", "invalid length 2, expected struct HotkeyConfig with 5 elements"},
      {R"({"LlmRuntime":null})", "invalid type: null, expected string or map"},
      {R"({"LlmRuntime":{"Ollama":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"LlmRuntime":{}})", "invalid value: map, expected map with a single key"},
      {R"({"LlmRuntime":{"Ollama":null,"Disabled":null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"LlmRuntime":{"x":1}})", "unknown variant `x`, expected one of `Embedded`, `Ollama`, `Disabled`"},
      {R"({"LlmRuntime":"ollama"})",
       "unknown variant `ollama`, expected one of `Embedded`, `Ollama`, `Disabled`"},
      {R"({"SelectedModel":{}})", "invalid type: map, expected a string"},
      {R"({"SchemaVersion":13.0})", "invalid type: floating point `13.0`, expected u32"},
      {R"({"SchemaVersion":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"TtsVoice":-2147483649})", "invalid value: integer `-2147483649`, expected i32"},
      {R"({"TtsVoice":"x","AiModel":5})", "invalid type: integer `5`, expected a string"},
      {R"({"Snippets":[{}],"Bindings":[{"ModifierKeys":1,"VirtualKey":0}]})", "missing field `DisplayName`"},
      {R"({"Bindings":[{"VirtualKey":"x"}]})", "invalid type: string \"x\", expected i32"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(value_error_of(c.json), c.expected) << c.json;
  }
}

TEST(SettingsValue, ReadsLikeTheDocument) {
  // The same thirty elements go through both readers, which must agree on the whole record and not
  // just on what they refuse.
  auto from_value = deserialize_app_settings_value(nlohmann::json::parse(kThirtyElements + "]"));
  auto from_text = deserialize_app_settings(kThirtyElements + "]");
  ASSERT_TRUE(from_value && from_text);
  EXPECT_EQ(*from_value, *from_text);

  auto empty_object = deserialize_app_settings_value(nlohmann::json::object());
  auto empty_array = deserialize_app_settings_value(nlohmann::json::array());
  ASSERT_TRUE(empty_object && empty_array);
  EXPECT_EQ(*empty_object, *empty_array);
  EXPECT_EQ(empty_object->schema_version, 0u);

  auto r = deserialize_app_settings_value(nlohmann::json::parse(
      R"({"schemaVersion":13,"TtsPace":2,"LlmRuntime":{"Ollama":null},"TtsVoice":-1})"));
  ASSERT_TRUE(r);
  // The lower-case key is ignored here too, so the version stays 0 rather than 13.
  EXPECT_EQ(r->schema_version, 0u);
  EXPECT_EQ(r->tts_pace, 2.0f);
  EXPECT_EQ(r->llm_runtime, LlmRuntime::Ollama);
  EXPECT_EQ(r->tts_voice, -1);
}

std::string read_fixture(const std::string& name) {
  // MURMELO_FIXTURES_DIR has to be defined by the build as a string.
  return testing::read_file(std::string(MURMELO_FIXTURES_DIR) + "/settings/" + name);
}

TEST(SettingsRender, DefaultRecordMatchesTheGoldenFile) {
  // The comparison is byte for byte, so a change to a default, to the key order or to the layout
  // needs a new default.json along with it.
  EXPECT_EQ(render_settings_json(AppSettings::defaults()), read_fixture("default.json"));
}

// Gives the round trip values that a faulty writer or reader would lose. A new field should be set
// here to something other than its default; otherwise a reader that ignores it would still pass.
// The old hotkey fields are left alone, because they are not written and could not come back.
AppSettings every_field_set() {
  AppSettings s = AppSettings::defaults();
  s.first_run_complete = true;
  // The name mixes characters that need an escape (quote, backslash, tab, \x01) with some that are
  // written as they are (é, slash, \x7F).
  s.bindings.push_back(
      {-1, 0x45, "Q\"uo\\te\t\x01\xC3\xA9/\x7F", HotkeyMode::Toggle, HotkeyAction::EditMode});
  s.auto_start_on_login = true;
  s.minimize_to_tray = false;
  s.copy_to_clipboard_automatically = false;
  s.is_push_to_talk_mode = true;
  s.selected_model = AsrModel::CohereTranscribe;
  s.model_downloaded = true;
  s.use_ai_enhancement = true;
  s.llm_runtime = LlmRuntime::Ollama;
  s.ollama_url = "http://localhost:1/";
  s.ai_model = "m\n\r\b\f";
  s.custom_prompts = {{"P", "Be brief.", true}};
  s.selected_prompt_name = "P";
  s.dictionary = {{"teh", "the", false}};
  s.voice_commands_enabled = false;
  s.history_enabled = false;
  s.per_app_modes = {{"Code", {"code.exe", "Chrome_WidgetWin"}, "sys", FormatHint::Markdown, true, true}};
  s.snippets = {{"sig", "Best,\nMe"}};
  s.languages = {"de", "\xE6\x97\xA5\xE6\x9C\xAC"};
  s.audio_device = "Mic \xE2\x80\x94 USB";
  s.tts_voice = 7;
  // 0.1 has no exact float and 1.5e-7 is written with an exponent, so both depend on the text
  // leading back to the same float.
  s.tts_pace = 0.1f;
  s.tts_volume = 1.5e-7f;
  s.tts_output_device = "";
  s.tts_voice_by_language = {{"fr", 1}, {"EN", 2}, {"de", -3}};
  s.cue_sounds = true;
  return s;
}

TEST(SettingsRender, RoundTripsEveryField) {
  for (const AppSettings& s : {AppSettings::defaults(), every_field_set()}) {
    const std::string text = render_settings_json(s);
    auto back = deserialize_app_settings(text);
    ASSERT_TRUE(back) << back.error().to_string() << "\n" << text;
    // Whole records are compared, so a single field lost or changed on the way fails the test.
    EXPECT_EQ(*back, s);
  }
}

TEST(SettingsRender, WritesTheFixedForms) {
  const std::string text = render_settings_json(every_field_set());
  EXPECT_THAT(text, ::testing::HasSubstr(R"("DisplayName": "Q\"uo\\te\t\u0001)"
                                         "\xC3\xA9/\x7F\""));
  EXPECT_THAT(text, ::testing::HasSubstr(R"("AiModel": "m\n\r\b\f")"));
  // Keys are written in byte order, not in the order they were set, so the upper-case "EN" comes
  // before "de" and "fr".
  EXPECT_THAT(text, ::testing::HasSubstr("\"TtsVoiceByLanguage\": {\n    \"EN\": 2,\n    \"de\": -3,\n"
                                         "    \"fr\": 1\n  },"));
  EXPECT_THAT(text, ::testing::HasSubstr("\"TtsOutputDevice\": \"\","));
  // The hotkey fields that the migration moves into the bindings are read from old files but not
  // written again.
  EXPECT_EQ(text.find("\"Hotkey\""), std::string::npos);
  EXPECT_EQ(text.find("AdditionalHotkeys"), std::string::npos);
  // The closing brace is the last byte: the text has no line feed after it.
  EXPECT_EQ(text.rfind("\n}"), text.size() - 2);
}

TEST(SettingsRender, FloatRule) {
  struct Case {
    float value;
    const char* text;
  };
  // The text uses no more digits than needed to get the same float back, and a whole number gets
  // ".0" so that it still reads as a float. 1e12 and 0.000001 are written out in full, while 1e13
  // and 1.5e-7 take an exponent, with a plus sign where it is positive. NaN and infinity have no
  // JSON form and give "null".
  const Case cases[] = {
      {1.0f, "1.0"},
      {0.1f, "0.1"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {1230.0f, "1230.0"},
      {0.75f, "0.75"},
      {0.005f, "0.005"},
      {-2.5f, "-2.5"},
      {1e13f, "1e+13"},
      {1.5e-7f, "1.5e-7"},
      {1e12f, "1000000000000.0"},
      {1e-6f, "0.000001"},
      {123456.79f, "123456.79"},
      {3.4028235e38f, "3.4028235e+38"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(render_f32(c.value), c.text) << c.text;
}

TEST(SettingsRender, NonFiniteFactorsAreWrittenAsOneSoTheFileStaysReadable) {
  AppSettings s = AppSettings::defaults();
  // render_f32 alone would give "null" for these two values. The document gets 1 instead, so here
  // the record read back differs from the one written on purpose.
  s.tts_pace = std::numeric_limits<float>::quiet_NaN();
  s.tts_volume = -std::numeric_limits<float>::infinity();
  auto back = deserialize_app_settings(render_settings_json(s));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->tts_pace, 1.0f);
  EXPECT_EQ(back->tts_volume, 1.0f);
}

}  // namespace
}  // namespace murmelo::settings
