// The voice bundle's files: model configuration, character index and voice styles, with their exact
// error texts; and the voice chosen for a language.
#include "tts/bundle_files.h"

#include <gtest/gtest.h>

#include <string>

#include "test_support.h"
#include "tts/voices.h"

namespace murmelo::tts {
namespace {

using testing::TempDir;
using testing::write_file;

// Exactly 109 characters long; the trailing-characters case below counts on this, so a change here
// moves its expected column.
constexpr char kGoodConfig[] =
    R"({"ae": {"sample_rate": 44100, "base_chunk_size": 512}, "ttl": {"chunk_compress_factor": 6, "latent_dim": 24}})";

// Empty `error`: the text parses; otherwise the reader's whole message.
struct ParseCase {
  const char* name;
  std::string text;
  std::string error;
};

// Columns count from 1 and name the last character read. The number 44100.0 starts at column 24
// and ends at 30, while a missing member is reported at the brace that closes its object, column
// 25 in that case.
TEST(BundleFiles, ModelConfigurationIsReadStrictly) {
  // A number written with a fraction or an exponent is refused even when its value is whole.
  // 2147483648 is one more than a signed 32-bit integer can hold. Unknown keys are skipped at both
  // levels, but a known key given twice is an error.
  const ParseCase cases[] = {
      {"valid", kGoodConfig, ""},
      {"extra keys at both levels",
       R"({"x": [1, {"y": null}], "ae": {"sample_rate": 1, "base_chunk_size": 2, "z": "q"}, "ttl": {"chunk_compress_factor": 3, "latent_dim": 4}})",
       ""},
      {"fraction", R"({"ae": {"sample_rate": 44100.0, "base_chunk_size": 512}})",
       "invalid type: floating point `44100.0`, expected i32 at line 1 column 30"},
      {"exponent", R"({"ae": {"sample_rate": 441e2, "base_chunk_size": 512}})",
       "invalid type: floating point `44100.0`, expected i32 at line 1 column 28"},
      {"beyond 32 bits", R"({"ae": {"sample_rate": 2147483648, "base_chunk_size": 512}})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 33"},
      {"missing section", R"({"ae": {"sample_rate": 1, "base_chunk_size": 2}})",
       "missing field `ttl` at line 1 column 48"},
      {"missing member",
       R"({"ae": {"sample_rate": 1}, "ttl": {"chunk_compress_factor": 3, "latent_dim": 4}})",
       "missing field `base_chunk_size` at line 1 column 25"},
      {"duplicate section", R"({"ae": {"sample_rate": 1, "base_chunk_size": 2}, "ae": {}})",
       "duplicate field `ae` at line 1 column 53"},
      {"a second value after the object", std::string(kGoodConfig) + " {}",
       "trailing characters at line 1 column 111"},
      {"not an object", "[]",
       "invalid length 0, expected struct TtsConfig with 2 elements at line 1 column 2"},
  };
  for (const ParseCase& c : cases) {
    const core::Result<TtsConfig> parsed = parse_tts_config(c.text);
    // Success is turned into an empty string, so one comparison covers both outcomes: a bad text
    // that parses fails here just as a wrong message does.
    EXPECT_EQ(parsed ? std::string() : parsed.error().to_string(), c.error) << c.name;
  }
  // The loop shows only that the text parses; this checks that the four numbers land in the right
  // members.
  EXPECT_EQ(parse_tts_config(kGoodConfig).value(), (TtsConfig{{44100, 512}, {6, 24}}));
}

TEST(BundleFiles, CharacterIndexHoldsSigned64BitIds) {
  EXPECT_TRUE(parse_unicode_indexer("[]").value().empty());
  // The two ends of the signed 64-bit range have to survive exactly, which they would not if the
  // numbers passed through a double.
  EXPECT_EQ(parse_unicode_indexer("[0, -1, 9223372036854775807, -9223372036854775808]").value(),
            (std::vector<int64_t>{0, -1, INT64_MAX, INT64_MIN}));
  // 9223372036854775808 is one above the largest id. An object in place of the list is refused at
  // column 0, before any of it is read.
  const ParseCase cases[] = {
      {"fraction", "[1, 2.5]", "invalid type: floating point `2.5`, expected i64 at line 1 column 7"},
      {"beyond 64 bits", "[9223372036854775808]",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 20"},
      {"not a list", "{}", "invalid type: map, expected a sequence at line 1 column 0"},
      {"a string", "[\"a\"]", "invalid type: string \"a\", expected i64 at line 1 column 4"},
  };
  for (const ParseCase& c : cases) {
    const auto parsed = parse_unicode_indexer(c.text);
    EXPECT_EQ(parsed ? std::string() : parsed.error().to_string(), c.error) << c.name;
  }
}

TEST(BundleFiles, StyleFilesAreReadThenShapeChecked) {
  // Puts data and dims into one component as raw JSON text, so a case can pass malformed values
  // for either.
  const auto component = [](const std::string& data, const std::string& dims) {
    return R"({"data": )" + data + R"(, "dims": )" + dims + "}";
  };
  // Forty-five characters long, which the columns below depend on: 14 for the opening and the key,
  // 45 for this and 1 for the closing brace give column 60 when style_dp is missing.
  const std::string ok = component("[[[1, 2, 3, 4]]]", "[1, 2, 2]");
  // These cases concern reading alone. Data needs three levels of lists with numbers inside, and
  // dimensions have to be whole and not negative; whether the count fits the dimensions is left to
  // style_component_to_array.
  const ParseCase read_cases[] = {
      {"members in any order, extra ones ignored",
       R"({"extra": {"a": [1]}, "style_dp": )" + ok +
           R"(, "style_ttl": {"dims": [1, 2, 2], "x": 1, "data": [[[1, 2], [3, 4]]]}})",
       ""},
      {"style_ttl twice", R"({"style_ttl": )" + ok + R"(, "style_ttl": )" + ok + "}",
       "duplicate field `style_ttl` at line 1 column 72"},
      {"style_dp missing", R"({"style_ttl": )" + ok + "}", "missing field `style_dp` at line 1 column 60"},
      {"a string for a number", R"({"style_ttl": )" + component(R"([[["1"]]])", "[1, 1, 1]") + "}",
       "invalid type: string \"1\", expected f32 at line 1 column 29"},
      {"null for an array", R"({"style_ttl": )" + component("null", "[1, 1, 1]") + "}",
       "invalid type: null, expected a sequence at line 1 column 27"},
      {"negative dimension", R"({"style_ttl": )" + component("[]", "[1, -1, 1]") + "}",
       "invalid value: integer `-1`, expected u64 at line 1 column 41"},
      {"fractional dimension", R"({"style_ttl": )" + component("[]", "[1.5]") + "}",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 39"},
      {"only two levels of nesting", R"({"style_ttl": )" + component("[[1]]", "[1, 1, 1]") + "}",
       "invalid type: integer `1`, expected a sequence at line 1 column 26"},
      {"trailing text", R"({"style_ttl": )" + ok + R"(, "style_dp": )" + ok + "} x",
       "trailing characters at line 1 column 121"},
  };
  for (const ParseCase& c : read_cases) {
    const auto parsed = parse_voice_style(c.text);
    EXPECT_EQ(parsed ? std::string() : parsed.error().to_string(), c.error) << c.name;
  }

  // Components are given here as flat data followed by dims, the form they have after reading. The
  // number of dimensions is checked before the number of elements: [1, 1, 1, 1] would fit its
  // single value and is still refused.
  const struct {
    const char* name;
    StyleComponent component;
    std::string error;
  } shape_cases[] = {
      {"count matches, nesting does not matter", {{1, 2, 3, 4}, {1, 2, 2}}, ""},
      {"zero dimension, no data", {{}, {1, 0, 5}}, ""},
      {"two dims", {{1, 2}, {1, 2}}, "voice style component expected 3 dims, got 2"},
      {"four dims", {{1}, {1, 1, 1, 1}}, "voice style component expected 3 dims, got 4"},
      {"five values for four",
       {{1, 2, 3, 4, 5}, {1, 2, 2}},
       "voice style shape [1, 2, 2] mismatch: it holds 4 elements but the data has 5 values"},
      {"overflowing shape",
       {{1}, {UINT64_MAX, 2, 1}},
       "voice style shape [18446744073709551615, 2, 1] mismatch: the element count overflows"},
  };
  // A zero among the dimensions is valid and asks for no data, since 1 * 0 * 5 is 0. A product too
  // large for the element count gets a message of its own instead of wrapping round to a small
  // number that might match.
  for (const auto& c : shape_cases) {
    const core::Result<Array3> array = style_component_to_array(c.component);
    EXPECT_EQ(array ? std::string() : array.error().to_string(), c.error) << c.name;
  }
  // The values keep their order in one flat vector, with the shape stored beside them.
  const Array3 array = style_component_to_array({{1, 2, 3, 4}, {1, 2, 2}}).value();
  EXPECT_EQ(array.shape, (std::array<size_t, 3>{1, 2, 2}));
  EXPECT_EQ(array.data, (std::vector<float>{1, 2, 3, 4}));
}

// Goes through the failures in the order a reader meets them: opening, parsing, then the shape.
// The same file names are rewritten between steps, so the order of the steps matters.
TEST(BundleFiles, FileErrorsNameThePath) {
  TempDir dir;
  const auto path = [&](const char* name) { return dir.path() / name; };
  const std::string p_config = path("tts.json").string();
  EXPECT_EQ(read_tts_config(path("tts.json")).error().to_string(),
            "open " + p_config + ": No such file or directory (os error 2)");
  write_file(path("tts.json"), R"({"ae": 1})");
  const core::Result<TtsConfig> bad = read_tts_config(path("tts.json"));
  // The chain runs from the outermost context to the cause: first which file was being parsed,
  // then what was wrong in it and where.
  EXPECT_EQ(bad.error().chain(),
            (std::vector<std::string>{"parse " + p_config,
                                      "invalid type: integer `1`, expected struct AeConfig at "
                                      "line 1 column 8"}));
  write_file(path("tts.json"), kGoodConfig);
  EXPECT_TRUE(read_tts_config(path("tts.json")));

  // A folder in place of the file is reported as a failure to open, with the system's own text and
  // number.
  std::filesystem::create_directory(path("indexer-folder"));
  EXPECT_EQ(read_unicode_indexer(path("indexer-folder")).error().to_string(),
            "open " + path("indexer-folder").string() + ": Is a directory (os error 21)");

  const std::string p_style = path("M1.json").string();
  // Only the front of the chain is compared, which holds the path; the cause behind it is left
  // open.
  EXPECT_EQ(read_voice_style(path("M1.json")).error().chain().front(), "open voice style " + p_style);
  write_file(path("M1.json"), "{");
  EXPECT_EQ(read_voice_style(path("M1.json")).error().chain().front(), "parse voice style " + p_style);
  // A shape error comes without the path; style_ttl is checked first.
  write_file(path("M1.json"),
             R"({"style_ttl": {"data": [], "dims": [1]}, "style_dp": {"data": [], "dims": [1, 1]}})");
  // Both components are wrong, with one dimension and with two. "got 1" shows which of them was
  // reported.
  EXPECT_EQ(read_voice_style(path("M1.json")).error().to_string(),
            "voice style component expected 3 dims, got 1");
  write_file(
      path("M1.json"),
      R"({"style_ttl": {"data": [[[0.5]]], "dims": [1, 1, 1]}, "style_dp": {"data": [[[1e40, -2]]], "dims": [1, 1, 2]}})");
  // 1e40 is beyond the range of a float and becomes infinity instead of an error. 0.5 and -2 are
  // exact in binary, so comparing them for equality is sound.
  const VoiceStyle style = read_voice_style(path("M1.json")).value();
  EXPECT_EQ(style.style_ttl.data, (std::vector<float>{0.5f}));
  EXPECT_EQ(style.style_dp.data, (std::vector<float>{std::numeric_limits<float>::infinity(), -2.0f}));
}

// The code and the map's keys are trimmed and compared without regard to case. The whole code is
// tried first, then its base before "-" or "_", then the fallback. The number found is held within
// 0..9, whether it came from the map or the fallback: 12 and 40 give 9, and -3 gives 0.
TEST(Voices, VoiceForLanguage) {
  using Map = std::map<std::string, int32_t>;
  const struct {
    Map map;
    int32_t fallback;
    const char* code;
    int32_t expected;
  } cases[] = {
      {{{"EN", 6}}, 0, "en-US", 6},                  // no key equals en-us; EN's base matches
      {{{"en-us", 2}, {"en", 7}}, 0, "EN_us", 7},    // en_us equals neither key; its base en does
      {{{"en-us", 2}, {"en", 7}}, 0, " En-US ", 2},  // exact match first
      {{}, 12, "en", 9},
      {{}, -3, "en", 0},
      {{{"pt", 4}}, 1, "pt-BR", 4},
      {{{"pt-br", 3}, {"pt", 4}}, 1, "pt-BR", 3},
      {{{"de", 4}}, 1, "pt-BR", 1},
      {{{" Fr ", 40}}, 1, "fr", 9},
      {{{"", 5}}, 1, "", 5},
      {{{"", 5}}, 1, "-x", 5},  // the base of "-x" is empty
  };
  for (const auto& c : cases) {
    EXPECT_EQ(voice_for_language(c.map, c.fallback, c.code), c.expected) << c.code;
  }
  EXPECT_EQ(voice_style_path("/b/voice_styles", "F3"), std::filesystem::path("/b/voice_styles/F3.json"));
  // Fixes the table's order by position: M1 stands first, F1 at index 5, and a female voice at
  // index 9. Reordering the table would change which voice a number means.
  EXPECT_EQ(TTS_VOICES[0].name, "M1");
  EXPECT_EQ(TTS_VOICES[5].name, "F1");
  EXPECT_EQ(TTS_VOICES[9].gender, "female");
}

}  // namespace
}  // namespace murmelo::tts
