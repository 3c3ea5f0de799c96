/*
 * Checks the fixed download tables for the speech models and the speech synthesis files: names,
 * sizes, addresses, digests and totals. The tests do not spell out a host; host_of takes it from a
 * row of the table and the expected addresses are rebuilt around it, so what is pinned is https,
 * one common host and the path behind it. Sizes are compared as literals and summed against the
 * bundle totals, so a changed file size has to be changed here in its row and in the total.
 */
#include "catalogue/catalogue.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

namespace murmelo::catalogue {
namespace {

// The host part of an https address, empty when the address is not https.
std::string host_of(std::string_view url) {
  if (!url.starts_with("https://")) return {};
  url.remove_prefix(8);
  // Without a slash find() returns npos and substr() keeps the whole rest, so a bare host comes
  // back complete.
  return std::string(url.substr(0, url.find('/')));
}

TEST(Catalogue, RowsTotalsAndAddressesPerModel) {
  struct Case {
    settings::AsrModel model;
    std::string repository;
    std::vector<std::string> names;
    std::vector<uint64_t> sizes;
    uint64_t total;
  };
  const std::string host = host_of(catalogue_files(settings::AsrModel::ParakeetEn)[0].url);
  // An empty host means the first address is not https, and the comparisons below would then build
  // nonsense.
  ASSERT_FALSE(host.empty());
  for (const Case& c : {
           Case{settings::AsrModel::ParakeetEn,
                "sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8",
                {"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"},
                {683671552, 8388608, 2097152, 10240},
                694167552},
           Case{settings::AsrModel::ParakeetMulti,
                "sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8",
                {"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"},
                {683671552, 12582912, 7340032, 102400},
                703696896},
           Case{settings::AsrModel::OmniLingual,
                "sherpa-onnx-omnilingual-asr-1600-languages-300M-ctc-int8-2025-11-12",
                {"model.int8.onnx", "tokens.txt"},
                {365953024, 102400},
                366055424},
           Case{settings::AsrModel::WhisperTurbo,
                "sherpa-onnx-whisper-turbo",
                {"turbo-encoder.int8.onnx", "turbo-decoder.int8.onnx", "turbo-tokens.txt"},
                {675282944, 360710144, 819200},
                1036812288},
       }) {
    const auto rows = catalogue_files(c.model);
    // Has to stop the test on a mismatch: the loop below uses the row index for names and sizes
    // too and would read past their end.
    ASSERT_EQ(rows.size(), c.names.size()) << settings::asr_model_name(c.model);
    uint64_t sum = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(std::string(rows[i].name));
      EXPECT_EQ(rows[i].name, c.names[i]);
      EXPECT_EQ(rows[i].size, c.sizes[i]);
      EXPECT_EQ(rows[i].url, "https://" + host + "/ktarvon/" + c.repository + "/resolve/main/" + c.names[i]);
      ASSERT_TRUE(rows[i].sha256.has_value());
      EXPECT_EQ(rows[i].sha256->size(), 64u);
      // Lower-case hex digits alone are accepted, 64 of them for the 32 bytes of a SHA-256.
      EXPECT_EQ(rows[i].sha256->find_first_not_of("0123456789abcdef"), std::string_view::npos);
      sum += rows[i].size;
    }
    // For ParakeetEn: 683671552 + 8388608 + 2097152 + 10240 = 694167552.
    EXPECT_EQ(sum, c.total);
    EXPECT_EQ(bundle_total(c.model), c.total);
  }
  // Shared names are different files: each model's row has its own digest.
  EXPECT_NE(catalogue_files(settings::AsrModel::ParakeetEn)[3].sha256,
            catalogue_files(settings::AsrModel::ParakeetMulti)[3].sha256);
}

TEST(Catalogue, CohereComesFromOneArchiveOnTheReleaseHostCheckedAgainstItsReleasesDigest) {
  // This model has no rows of single files, yet bundle_total() below still gives a size for it:
  // that of the archive.
  EXPECT_TRUE(catalogue_files(settings::AsrModel::CohereTranscribe).empty());
  const ModelFileSpec archive = cohere_archive_spec();
  EXPECT_EQ(archive.name, "cohere-transcribe-14-lang-int8.tar.bz2");
  const std::string host = host_of(archive.url);
  ASSERT_FALSE(host.empty());
  EXPECT_EQ(archive.url, "https://" + host +
                             "/k2-fsa/sherpa-onnx/releases/download/asr-models/"
                             "sherpa-onnx-cohere-transcribe-14-lang-int8-2026-04-01.tar.bz2");
  EXPECT_EQ(archive.size, 1782579200u);
  // The table holds no digest for the archive; digest_listed marks that one is published with the
  // release.
  EXPECT_FALSE(archive.sha256.has_value());
  EXPECT_TRUE(archive.digest_listed);
  EXPECT_EQ(bundle_total(settings::AsrModel::CohereTranscribe), 1782579200u);
}

TEST(Catalogue, SpeechSynthesisRows) {
  const auto rows = tts_files();
  ASSERT_EQ(rows.size(), 16u);
  const std::string host = host_of(catalogue_files(settings::AsrModel::ParakeetEn)[0].url);
  uint64_t sum = 0;
  for (const TtsFileSpec& row : rows) {
    EXPECT_EQ(row.url, "https://" + host + "/Supertone/supertonic-3/resolve/main/" + std::string(row.path));
    // The model host lists a SHA-256 for the ONNX models only.
    EXPECT_EQ(row.digest_listed, row.path.ends_with(".onnx")) << row.path;
    EXPECT_EQ(to_model_file_spec(row).digest_listed, row.digest_listed) << row.path;
    sum += row.size;
  }
  EXPECT_EQ(sum, 401276744u);
  EXPECT_EQ(tts_bundle_total(), 401276744u);
  // Rows are picked by position, so a change in the order of the table shows up here.
  EXPECT_EQ(rows[4].path, "onnx/tts.json");
  EXPECT_EQ(rows[6].path, "voice_styles/M1.json");

  // The conversion uses the whole path as the name, folder included, and leaves sha256 unset.
  const ModelFileSpec converted = to_model_file_spec(rows[4]);
  EXPECT_EQ(converted.name, "onnx/tts.json");
  EXPECT_EQ(converted.url, rows[4].url);
  EXPECT_EQ(converted.size, 8253u);
  EXPECT_FALSE(converted.sha256.has_value());
}

}  // namespace
}  // namespace murmelo::catalogue
