/*
 * Checks the small decisions behind a model download, without a network. They come in the order a
 * download would use them: which model an argument names, where the unfinished file is kept,
 * whether a file already on disk is large enough, when a progress line is due and whether the
 * digest agrees. A last test pins the megabytes planned for each catalogue. Most tests are tables,
 * so a new rule usually means a new row.
 */
#include "pullweight/run.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/sha256.h"

namespace murmelo::pullweight {
namespace {

// Matching ignores ASCII case and drops hyphens and underscores wherever they stand, so "--v2--"
// and "v-2" both come down to "v2". Spaces are kept, which is why "Whisper Turbo" is unknown while
// "whisper-turbo" is not.
TEST(Pullweight, ModelArgumentAliases) {
  struct Case {
    std::string arg;
    std::optional<settings::AsrModel> model;
  };
  for (const Case& c : {
           Case{"v2", settings::AsrModel::ParakeetEn},
           Case{"Parakeet-V2", settings::AsrModel::ParakeetEn},
           Case{"PARAKEET_EN", settings::AsrModel::ParakeetEn},
           Case{"v-2", settings::AsrModel::ParakeetEn},
           Case{"--v2--", settings::AsrModel::ParakeetEn},
           Case{"v3", settings::AsrModel::ParakeetMulti},
           Case{"parakeet-v3", settings::AsrModel::ParakeetMulti},
           Case{"ParakeetMulti", settings::AsrModel::ParakeetMulti},
           Case{"omni", settings::AsrModel::OmniLingual},
           Case{"Omni-Lingual", settings::AsrModel::OmniLingual},
           Case{"whisper", settings::AsrModel::WhisperTurbo},
           Case{"WHISPER", settings::AsrModel::WhisperTurbo},
           Case{"whisper_turbo", settings::AsrModel::WhisperTurbo},
           Case{"whisper-turbo", settings::AsrModel::WhisperTurbo},
           // No alias for Cohere, no options, nothing trimmed, no Unicode folding.
           Case{"cohere", std::nullopt},
           Case{"CohereTranscribe", std::nullopt},
           Case{"--help", std::nullopt},
           Case{"parakeet-tdt-0.6b-v2-int8", std::nullopt},
           Case{"Whisper Turbo", std::nullopt},
           Case{" v2", std::nullopt},
           Case{"", std::nullopt},
           Case{"\xC3\x96mni", std::nullopt},
       }) {
    EXPECT_EQ(parse_model_arg(c.arg), c.model) << c.arg;
  }
  // The message repeats the argument as typed, not the folded form used for matching.
  EXPECT_EQ(unknown_model_error("Whisper Turbo").to_string(), "unknown model: Whisper Turbo");
  EXPECT_EQ(unknown_model_error("").to_string(), "unknown model: ");
}

TEST(Pullweight, TemporaryPathReplacesTheLastExtension) {
  struct Case {
    std::string name;
    std::string temporary;
  };
  // Only the part after the last dot goes, so "encoder.int8.onnx" keeps ".int8". A leading dot
  // starts a name, not an extension, so ".cache" gains a suffix; the bare dot of "name." counts as
  // an extension and is replaced.
  for (const Case& c : {
           Case{"encoder.int8.onnx", "encoder.int8.part"},
           Case{"tokens.txt", "tokens.part"},
           Case{"turbo-tokens.txt", "turbo-tokens.part"},
           Case{"model", "model.part"},
           Case{".cache", ".cache.part"},
           Case{"name.", "name.part"},
       }) {
    EXPECT_EQ(temporary_path(std::filesystem::path("/m/folder") / c.name),
              std::filesystem::path("/m/folder") / c.temporary)
        << c.name;
  }
}

TEST(Pullweight, PresentFileIsStrictlyLargerThanNinetyPercent) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    uint64_t length;
    uint64_t size;
    bool present;
  };
  // For 10240 bytes the limit is 10240 × 9 / 10 = 9216: a file of 9216 falls short and 9217
  // passes. There is no upper limit, as 20000 shows. Size 0 with length 0 needs its own answer,
  // because 0 > 0 is false and the file still counts as present.
  for (const Case& c : {
           Case{9217, 10240, true},
           Case{9216, 10240, false},
           Case{20000, 10240, true},
           Case{0, 0, true},
           Case{0, 1, false},
           Case{1, 1, true},
           Case{683671552, 683671552, true},
           // floor(9 × max / 10) = 16602069666338596453, without overflowing.
           Case{16602069666338596453u, kMax, false},
           Case{16602069666338596454u, kMax, true},
       }) {
    EXPECT_EQ(counts_as_present(c.length, c.size), c.present) << c.length << " of " << c.size;
  }
}

// Feeds the chunks in order and keeps the percentages for which the meter asks for a line; chunks
// that yield nothing leave no trace.
std::vector<uint64_t> progress_of(uint64_t content_length, const std::vector<uint64_t>& chunks) {
  ProgressMeter meter(content_length);
  std::vector<uint64_t> lines;
  for (const uint64_t chunk : chunks) {
    if (const auto percent = meter.add(chunk)) lines.push_back(*percent);
  }
  return lines;
}

TEST(Pullweight, ProgressLinesEveryTwentiethOfTheContentLength) {
  struct Case {
    uint64_t content_length;
    std::vector<uint64_t> chunks;
    std::vector<uint64_t> lines;
  };
  // With 100 single bytes a twentieth is 5, and a line needs more than that, so lines fall at 6,
  // 12 and so on; 102 would be past the end, so 96 is the last.
  std::vector<uint64_t> every_sixth;
  for (uint64_t p = 6; p <= 96; p += 6) every_sixth.push_back(p);
  // A line is due once more than a twentieth of the length has come in since the last line. For
  // 1000 single bytes that is every 51 bytes: 459 bytes print 45, and the next line at 510 prints
  // 51, which is why the row jumps there. The last line falls at 969 bytes, so 100 need not
  // appear.
  for (const Case& c : {
           Case{1000,
                std::vector<uint64_t>(1000, 1),
                {5, 10, 15, 20, 25, 30, 35, 40, 45, 51, 56, 61, 66, 71, 76, 81, 86, 91, 96}},
           Case{1000, {1000}, {100}}, Case{100, std::vector<uint64_t>(100, 1), every_sixth},
           Case{10, std::vector<uint64_t>(10, 1), {10, 20, 30, 40, 50, 60, 70, 80, 90, 100}},
           Case{0, {500, 500}, {}},                  // no stated length: no lines
           Case{10, {1, 0, 0, 1}, {10, 20}},         // empty chunks print nothing
           Case{100, {50, 10, 200}, {50, 60, 260}},  // a body longer than stated goes past 100
       }) {
    EXPECT_EQ(progress_of(c.content_length, c.chunks), c.lines) << c.content_length;
  }
}

TEST(Pullweight, DigestCompareFoldsAsciiCaseOnly) {
  const std::string actual = core::sha256_hex("abc");
  EXPECT_EQ(actual, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::string upper = actual;
  // The cast to unsigned char keeps the argument within the range std::toupper accepts.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(digests_match(actual, actual));
  EXPECT_TRUE(digests_match(upper, actual));
  // Both a prefix one digit short and a digest one digit too long must fail, so the lengths have
  // to agree as well as the digits.
  EXPECT_FALSE(digests_match(actual.substr(0, 63), actual));
  EXPECT_FALSE(digests_match(actual + "0", actual));
  EXPECT_FALSE(digests_match("", actual));
  EXPECT_FALSE(digests_match(std::string(64, '0'), actual));
}

TEST(Pullweight, PlanMegabytesOfEachCatalogue) {
  struct Case {
    settings::AsrModel model;
    uint64_t plan_mb;
  };
  // The figures are worked out from the catalogue entries, so a change to a listed file can
  // require a new number here.
  for (const Case& c :
       {Case{settings::AsrModel::ParakeetEn, 662}, Case{settings::AsrModel::ParakeetMulti, 671},
        Case{settings::AsrModel::OmniLingual, 349}, Case{settings::AsrModel::WhisperTurbo, 988}}) {
    EXPECT_EQ(plan_megabytes(catalogue::catalogue_files(c.model)), c.plan_mb)
        << settings::asr_model_name(c.model);
  }
}

}  // namespace
}  // namespace murmelo::pullweight
