/*
 * Builds each model's folder file by file under a temporary home and checks at which point the
 * bundle counts as installed. One table of expected folders and file names drives both tests: the
 * first uses it to create files, the second compares it with the catalogue's rows. MURMELO_HOME
 * leads the code under test to the temporary folder, so no real models are touched.
 */
#include "asr/model_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "catalogue/catalogue.h"
#include "core/folder_seal.h"
#include "test_support.h"

namespace murmelo::asr {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// The order of the files matters to the install test: the first is created as a folder, and the
// last is held back and later turned into a dangling link. A bundle therefore needs at least two.
struct Bundle {
  settings::AsrModel model;
  std::string folder;
  std::vector<std::string> files;
};

const std::vector<Bundle> kBundles = {
    {settings::AsrModel::ParakeetEn,
     "parakeet-tdt-0.6b-v2-int8",
     {"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"}},
    {settings::AsrModel::ParakeetMulti,
     "parakeet-tdt-0.6b-v3-int8",
     {"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"}},
    {settings::AsrModel::OmniLingual, "omnilingual-asr-300m-ctc-int8", {"model.int8.onnx", "tokens.txt"}},
    {settings::AsrModel::CohereTranscribe,
     "cohere-transcribe-14-lang-int8-2026-04-01",
     {"encoder.int8.onnx", "decoder.int8.onnx", "tokens.txt", "encoder.int8.onnx.data"}},
    {settings::AsrModel::WhisperTurbo,
     "whisper-turbo-int8",
     {"turbo-encoder.int8.onnx", "turbo-decoder.int8.onnx", "turbo-tokens.txt"}},
};

TEST(AsrModelBundle, InstalledOnlyWhenEveryFileIsThereWhateverItsSizeOrKind) {
  for (const Bundle& b : kBundles) {
    // The same checks run for each bundle, so a failure needs the folder name to show which one it
    // was.
    SCOPED_TRACE(b.folder);
    TempDir home;
    // Declared after the temporary folder and so destroyed before it.
    ScopedEnv env("MURMELO_HOME", home.path().string());
    EXPECT_EQ(folder_name(b.model), b.folder);
    const fs::path folder = home.path() / "models" / b.folder;
    EXPECT_EQ(model_folder(b.model), folder);
    EXPECT_FALSE(bundle_installed(b.model));

    // Empty files count, and so does a folder in a file's place; one missing file is enough to say no.
    fs::create_directories(folder / b.files.front());
    // Skips the first and last entries. With four files it writes indexes 1 and 2; with two it
    // writes none.
    for (size_t i = 1; i + 1 < b.files.size(); ++i) testing::write_file(folder / b.files[i], "");
    EXPECT_FALSE(bundle_installed(b.model));
    testing::write_file(folder / b.files.back(), "");
    if (b.model == settings::AsrModel::CohereTranscribe) {
      EXPECT_FALSE(bundle_installed(b.model)) << "an unsealed extraction may have been cut short";
      // This bundle needs a seal on top of its files, so the complete set alone was still refused
      // just above.
      ASSERT_TRUE(core::seal_folder(folder));
    }
    EXPECT_TRUE(bundle_installed(b.model));

    // Links are followed: a dangling one counts as missing.
    fs::remove(folder / b.files.back());
    // The target does not exist, which creating a link allows. For the sealed bundle this also
    // shows that a seal does not make up for a missing file.
    fs::create_symlink(folder / "nowhere", folder / b.files.back());
    EXPECT_FALSE(bundle_installed(b.model));
  }
}

TEST(AsrModelBundle, CatalogueRowsAreExactlyTheBundleFiles) {
  // pullweight installs from the rows and then asks the bundle check: the two must name the same files.
  for (const Bundle& b : kBundles) {
    // The bundle that needs a seal is left out, so its file names are not compared here.
    if (b.model == settings::AsrModel::CohereTranscribe) continue;
    std::vector<std::string> names;
    for (const catalogue::ModelFileSpec& row : catalogue::catalogue_files(b.model))
      names.emplace_back(row.name);
    // Sorting both sides makes the order of the rows irrelevant, while a row listed twice would
    // still fail, as it would not in a set.
    std::sort(names.begin(), names.end());
    std::vector<std::string> files = b.files;
    std::sort(files.begin(), files.end());
    EXPECT_EQ(names, files) << b.folder;
  }
}

}  // namespace
}  // namespace murmelo::asr
