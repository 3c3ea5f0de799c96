// The Cohere model's install in a process of its own, killed with SIGKILL at random points or quit
// mid-way: the model is never called downloaded while a file of it is cut short, nothing of the attempt is
// left lying about, and the next attempt finishes it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "asr/model_files.h"
#include "catalogue/extract.h"
#include "commands/model_commands.h"
#include "fakes/fake_http_server.h"
#include "run_program.h"
#include "tar_builder.h"
#include "test_support.h"

namespace murmelo {
namespace {

namespace fs = std::filesystem;
using testing::FakeHttpServer;
using testing::HttpConnection;
using testing::HttpRequest;
using testing::read_file;

const fs::path kDriver = fs::path(MURMELO_BIN_DIR) / "model_install_driver";

// Bytes of eight symbols: they compress about threefold, like nothing a ceiling would refuse, and take bzip2
// a while to unpack, so a kill inside the extraction can catch a file half written.
std::string model_bytes(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  for (char& c : out) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>('a' + (seed >> 29));
  }
  return out;
}

struct CohereArchive {
  // In the real archive's order: the encoder's big external data comes last, after the other three names.
  std::vector<std::pair<std::string, std::string>> files = {
      {"tokens.txt", "a 0\nb 1\n"},
      {"decoder.int8.onnx", model_bytes(1 << 18, 3)},
      {"encoder.int8.onnx", model_bytes(1 << 19, 1)},
      {"encoder.int8.onnx.data", model_bytes(2 << 20, 2)},
  };
  std::string bytes = [this] {
    testing::TarBuilder tar;
    tar.folder("cohere/");
    for (const auto& [name, data] : files) tar.file("cohere/" + name, data);
    return tar.bytes();
  }();
  FakeHttpServer host{
      [this](const HttpRequest&, HttpConnection& c) { c.send(testing::http_response(200, "OK", bytes)); }};

  std::vector<std::string> driver_args(bool quit = false) const {
    std::vector<std::string> args = {host.url("/cohere.tar.bz2"), std::to_string(bytes.size())};
    if (quit) args.emplace_back("quit");
    return args;
  }

  // Every file of the archive is in the folder with its whole content.
  bool intact(const fs::path& folder) const {
    for (const auto& [name, data] : files) {
      if (read_file(folder / name) != data) return false;
    }
    return true;
  }
};

fs::path cohere_folder() { return asr::model_folder(settings::AsrModel::CohereTranscribe); }
fs::path archive_part() {
  return cohere_folder().parent_path() / (cohere_folder().filename().string() + ".tar.bz2.part");
}

// Runs the driver to its end once and returns how long it took in all, and how long of that went to
// unpacking (from the whole archive lying fetched to the end).
struct InstallTimes {
  std::chrono::microseconds whole{};
  std::chrono::microseconds extraction{};
};

InstallTimes time_one_install(const CohereArchive& archive) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = testing::start_program(kDriver, archive.driver_args());
  if (pid <= 0) return {};
  std::optional<std::chrono::steady_clock::time_point> arrived;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    std::error_code ec;
    if (!arrived && fs::file_size(archive_part(), ec) == archive.bytes.size())
      arrived = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  const auto end = std::chrono::steady_clock::now();
  using std::chrono::duration_cast;
  using std::chrono::microseconds;
  return {duration_cast<microseconds>(end - start), duration_cast<microseconds>(end - arrived.value_or(end))};
}

// Each shard is a test of its own, so the kills run side by side; the seed differs by shard.
class CohereInstallKill : public ::testing::TestWithParam<int> {};

TEST_P(CohereInstallKill, AKilledInstallIsNeverCalledDownloadedAndTheNextOneFinishes) {
  CohereArchive archive;
  InstallTimes times;
  {
    testing::TempDir home;
    testing::ScopedEnv env("MURMELO_HOME", home.path().string());
    times = time_one_install(archive);
    ASSERT_TRUE(commands::is_model_downloaded(settings::AsrModel::CohereTranscribe));
    ASSERT_TRUE(archive.intact(cohere_folder()));
  }

  // Half the kills fall anywhere in the run; the other half once the archive has arrived, anywhere in its
  // extraction, the stretch where a cut-short file could be taken for a whole one.
  constexpr int kKills = 5;
  std::mt19937 random(20261217 + static_cast<uint32_t>(GetParam()));
  std::uniform_int_distribution<int64_t> anywhere(0, times.whole.count());
  std::uniform_int_distribution<int64_t> in_extraction(0, times.extraction.count());
  // A machine busier when the run was timed than now ends the extraction sooner, and an aimed kill can land
  // after it: then more follow, aimed at its first quarter, until one lands inside.
  std::uniform_int_distribution<int64_t> early_extraction(0, times.extraction.count() / 4);
  int broken = 0;
  int during_extraction = 0;
  int kills = 0;
  for (int i = 0; i < kKills || (during_extraction == 0 && i < kKills + 3); ++i, ++kills) {
    SCOPED_TRACE("kill " + std::to_string(i));
    testing::TempDir home;
    testing::ScopedEnv env("MURMELO_HOME", home.path().string());
    const pid_t pid = testing::start_program(kDriver, archive.driver_args());
    ASSERT_GT(pid, 0);
    if (i % 2 == 0 && i < kKills) {
      std::this_thread::sleep_for(std::chrono::microseconds(anywhere(random)));
    } else {
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      std::error_code ec;
      while (fs::file_size(archive_part(), ec) != archive.bytes.size() &&
             std::chrono::steady_clock::now() < give_up && ::waitpid(pid, nullptr, WNOHANG) == 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      std::this_thread::sleep_for(
          std::chrono::microseconds(i < kKills ? in_extraction(random) : early_extraction(random)));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::error_code ec;
    if (fs::file_size(archive_part(), ec) == archive.bytes.size())
      ++during_extraction;  // fetched, not unpacked

    const bool claimed = commands::is_model_downloaded(settings::AsrModel::CohereTranscribe);
    const bool saved =
        read_file(home.path() / "config" / "settings.json").find("\"ModelDownloaded\": true") !=
        std::string::npos;
    if ((claimed || saved) && !archive.intact(cohere_folder())) {
      ++broken;
      ADD_FAILURE() << "called downloaded with a file cut short";
    }

    const testing::ProgramRun again = testing::run_program(kDriver, archive.driver_args());
    EXPECT_EQ(again.exit_code, 0) << again.err;
    const bool finished = commands::is_model_downloaded(settings::AsrModel::CohereTranscribe) &&
                          archive.intact(cohere_folder()) && !fs::exists(archive_part()) &&
                          !fs::exists(catalogue::model_staging_folder(cohere_folder()));
    if (!finished) {
      ++broken;
      ADD_FAILURE() << "the attempt after the kill did not finish the model cleanly";
    }
  }
  std::printf("%d kills, %d after the archive had arrived and before it was unpacked, %d broken\n", kills,
              during_extraction, broken);
  EXPECT_EQ(broken, 0);
  EXPECT_GT(during_extraction, 0) << "no kill landed inside an extraction";
}

INSTANTIATE_TEST_SUITE_P(Shards, CohereInstallKill, ::testing::Range(0, 8));

TEST(CohereInstallQuit, QuittingStopsTheExtractionAndRemovesWhatItUnpacked) {
  CohereArchive archive;
  testing::TempDir home;
  testing::ScopedEnv env("MURMELO_HOME", home.path().string());
  const testing::ProgramRun quit = testing::run_program(kDriver, archive.driver_args(true));
  ASSERT_EQ(quit.exit_code, 0) << quit.err;
  EXPECT_EQ(quit.out, "stopped\n");
  EXPECT_FALSE(fs::exists(catalogue::model_staging_folder(cohere_folder())));
  EXPECT_FALSE(fs::exists(cohere_folder()));
  EXPECT_FALSE(commands::is_model_downloaded(settings::AsrModel::CohereTranscribe));
  EXPECT_TRUE(fs::exists(archive_part())) << "the whole archive is kept for the next attempt";

  const size_t requests = archive.host.requests().size();
  const testing::ProgramRun again = testing::run_program(kDriver, archive.driver_args());
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_TRUE(archive.intact(cohere_folder()));
  EXPECT_TRUE(commands::is_model_downloaded(settings::AsrModel::CohereTranscribe));
  EXPECT_FALSE(fs::exists(archive_part()));
  EXPECT_EQ(archive.host.requests().size(), requests + 1);
}

}  // namespace
}  // namespace murmelo
