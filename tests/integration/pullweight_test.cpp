// The pullweight program itself, offline: arguments, the installed check, the already-present rule and a
// request that cannot leave the machine (every proxy variable points at a closed loopback port).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "asr/model_files.h"
#include "catalogue/catalogue.h"
#include "integration/run_program.h"
#include "test_support.h"

namespace murmelo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::ProgramRun;
using testing::ScopedEnv;
using ::testing::StartsWith;
using testing::TempDir;

// Runs the built pullweight binary as a child process and checks its exit code, its exact output
// and the folders it leaves behind. The fixture's runner prepares the environment, which the child
// inherits, and then waits for the child to end. The data home and the refusing port live as long
// as one test, so a test can lay out files first, run the program several times on the same home,
// and inspect the result afterwards.
const fs::path kPullweight = fs::path(MURMELO_BIN_DIR) / "pullweight";

// A loopback port that refuses connections: bound, never listening, held for the test's life.
class ClosedPort {
 public:
  // The zeroed address asks for port 0, so the kernel picks a free one and getsockname reads back
  // which. As listen is not called, a connection gets a refusal at once instead of hanging, and
  // holding the socket open keeps the number from going to another program.
  ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    // The kernel reports the port in network byte order; on a little-endian machine port 40000
    // would read as 16540 without the swap.
    port_ = ntohs(addr.sin_port);
  }
  ~ClosedPort() { ::close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_ = 0;
};

// Runs pullweight on a fresh data home with every request sent to a proxy that refuses: no test can reach
// the network, whatever the catalogue's addresses.
class PullweightOffline : public ::testing::Test {
 protected:
  ProgramRun pullweight(const std::vector<std::string>& args) {
    const std::string proxy = "http://127.0.0.1:" + std::to_string(closed_.port());
    // The guards must outlive the run: the child takes its environment from this process, and they
    // go only when this function returns, after the child has ended.
    std::vector<std::unique_ptr<ScopedEnv>> env;
    env.push_back(std::make_unique<ScopedEnv>("MURMELO_HOME", home_.path().string()));
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY"}) {
      env.push_back(std::make_unique<ScopedEnv>(name, proxy));
    }
    // An inherited exemption list could let a request bypass the closed port and reach the real
    // host.
    for (const char* name : {"no_proxy", "NO_PROXY"})
      env.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    return testing::run_program(kPullweight, args);
  }

  fs::path folder(std::string_view id) const { return home_.path() / "models" / id; }

  // Empty files are enough for the installed check, which goes by presence; the size rule matters
  // only once a run goes through the files one by one.
  void install_empty_bundle(settings::AsrModel model) {
    for (const catalogue::ModelFileSpec& row : catalogue::catalogue_files(model))
      testing::write_file(folder(asr::folder_name(model)) / row.name, "");
  }

  TempDir home_;
  ClosedPort closed_;
};

TEST_F(PullweightOffline, UsageAndUnknownModelsFailBeforeAnythingIsCreated) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Neither a model's folder name nor its name written with a space is an alias, and an option is
  // read as a model name.
  for (const Case& c : {
           Case{{}, "Error: usage: pullweight <whisper-turbo|parakeet-v2|parakeet-v3|omnilingual>\n"},
           Case{{"cohere"}, "Error: unknown model: cohere\n"},
           Case{{"--help"}, "Error: unknown model: --help\n"},
           Case{{"parakeet-tdt-0.6b-v2-int8"}, "Error: unknown model: parakeet-tdt-0.6b-v2-int8\n"},
           Case{{"Whisper Turbo"}, "Error: unknown model: Whisper Turbo\n"},
           Case{{""}, "Error: unknown model: \n"},
       }) {
    const ProgramRun run = pullweight(c.args);
    EXPECT_EQ(run.exit_code, 1) << c.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
  // One look covers all the runs above, since they share this home.
  EXPECT_TRUE(fs::is_empty(home_.path()));
}

TEST_F(PullweightOffline, AliasesSelectTheirModelAndAnInstalledOneStopsAtOnce) {
  // With every model installed, a wrongly resolved alias would still exit with 0; the name in the
  // output tells the models apart.
  for (const settings::AsrModel m : {settings::AsrModel::ParakeetEn, settings::AsrModel::ParakeetMulti,
                                     settings::AsrModel::OmniLingual, settings::AsrModel::WhisperTurbo}) {
    install_empty_bundle(m);
  }
  struct Case {
    std::vector<std::string> args;
    std::string model;
  };
  // Case, hyphens and underscores don't count, so "--v2--" and "v-2" both mean v2. Arguments after
  // the first are ignored: "v3" wins over "whisper".
  for (const Case& c : {
           Case{{"Parakeet-V2"}, "ParakeetEn"},
           Case{{"PARAKEET_EN"}, "ParakeetEn"},
           Case{{"v-2"}, "ParakeetEn"},
           Case{{"--v2--"}, "ParakeetEn"},
           Case{{"parakeet-v3"}, "ParakeetMulti"},
           Case{{"v3", "whisper"}, "ParakeetMulti"},
           Case{{"Omni-Lingual"}, "OmniLingual"},
           Case{{"omnilingual"}, "OmniLingual"},
           Case{{"WHISPER"}, "WhisperTurbo"},
           Case{{"whisper_turbo"}, "WhisperTurbo"},
       }) {
    const ProgramRun run = pullweight(c.args);
    EXPECT_EQ(run.exit_code, 0) << c.args[0];
    EXPECT_EQ(run.out, c.model + " is already installed\n");
    EXPECT_EQ(run.err, "");
  }
}

TEST_F(PullweightOffline, PresentFilesAreSkippedAndTheFirstMissingOneFailsWithTheClientsError) {
  // Sparse files: encoder at its catalogue size, decoder above it, joiner at exactly 90 % (not present).
  const fs::path dir = folder("parakeet-tdt-0.6b-v2-int8");
  fs::create_directories(dir);
  // The joiner's length is 90 % of 2097152 bytes, 1887436.8, with the fraction dropped. It pins
  // the edge of the rule: a file must be longer than this to be skipped.
  for (const auto& [name, length] : std::vector<std::pair<std::string, uintmax_t>>{
           {"encoder.int8.onnx", 683671552}, {"decoder.int8.onnx", 9000000}, {"joiner.int8.onnx", 1887436}}) {
    testing::write_file(dir / name, "");
    // Growing the file sets its length without writing data, so the encoder's 683671552 bytes cost
    // next to no disk space. The file has to exist first.
    fs::resize_file(dir / name, length);
  }
  testing::write_file(dir / "joiner.int8.part", "left by an earlier run");

  const ProgramRun run = pullweight({"v2"});
  EXPECT_EQ(run.exit_code, 1);
  // The whole output is compared, so the missing fourth line also proves that the run stops at the
  // first failure.
  EXPECT_EQ(run.out,
            "pullweight: ParakeetEn — 4 files, ~662 MB\n"
            "  [1/4] encoder.int8.onnx — already here\n"
            "  [2/4] decoder.int8.onnx — already here\n"
            "  [3/4] joiner.int8.onnx\n");
  // Index 2 is the row announced as [3/4]: the program goes through the files in catalogue order.
  const std::string url(catalogue::catalogue_files(settings::AsrModel::ParakeetEn)[2].url);
  EXPECT_THAT(run.err,
              StartsWith("Error: GET " + url + "\n\nCaused by:\n    0: error sending request for url (" +
                         url + ")\n    1: "));
  // The refusal shows that the request got as far as the closed port, and did not fail earlier,
  // for instance on a name lookup.
  EXPECT_THAT(run.err, HasSubstr("\n    2: Connection refused (os error 111)\n"));

  // Nothing was added, changed or removed.
  EXPECT_EQ(fs::file_size(dir / "joiner.int8.onnx"), 1887436u);
  EXPECT_EQ(testing::read_file(dir / "joiner.int8.part"), "left by an earlier run");
  EXPECT_FALSE(fs::exists(dir / "tokens.txt"));
  EXPECT_FALSE(fs::exists(dir / "tokens.part"));
}

TEST_F(PullweightOffline, ModelFolderThatCannotBeCreatedIsNamedWithTheSystemsError) {
  struct Case {
    fs::path file;  // a file where a folder belongs
    std::string cause;
  };
  for (const Case& c : {
           Case{"models", "Not a directory (os error 20)"},
           Case{fs::path("models") / "omnilingual-asr-300m-ctc-int8", "File exists (os error 17)"},
       }) {
    SCOPED_TRACE(c.file.string());
    // Clears the previous case, whose plain file named "models" would keep the next one from
    // placing its file inside that folder.
    fs::remove_all(home_.path() / "models");
    testing::write_file(home_.path() / c.file, "a file where the folder belongs");
    const ProgramRun run = pullweight({"omni"});
    EXPECT_EQ(run.exit_code, 1);
    // The heading with the file count comes only after the folder exists, so nothing is printed
    // here.
    EXPECT_EQ(run.out, "");
    // The message names the full model folder in both cases, even when the obstacle is its parent.
    EXPECT_EQ(run.err, "Error: mkdir " + folder("omnilingual-asr-300m-ctc-int8").string() +
                           "\n\nCaused by:\n    " + c.cause + "\n");
  }
}

// A run that fails takes back the folders it made, the data home included, so a try without a network leaves
// nothing behind; a folder that was there before, or that holds a file, stays.
TEST_F(PullweightOffline, AFailedRunLeavesNoEmptyFolderOfItsOwn) {
  // Removes the home itself, so the run has to create all three levels: home, models and the
  // model's folder.
  fs::remove_all(home_.path());
  ProgramRun run = pullweight({"omni"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_THAT(run.out, StartsWith("pullweight: OmniLingual — 2 files, ~349 MB\n"));
  EXPECT_THAT(run.err, StartsWith("Error: GET "));
  EXPECT_FALSE(fs::exists(home_.path()));

  // An empty folder that was already there must stay, so being empty is not reason enough to
  // remove it; only the model's folder below is the run's own.
  fs::create_directories(home_.path() / "models");
  run = pullweight({"omni"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(fs::is_directory(home_.path() / "models"));
  EXPECT_FALSE(fs::exists(folder("omnilingual-asr-300m-ctc-int8")));

  // Now the model's folder exists beforehand and holds a partial download, which must survive with
  // its content unchanged.
  testing::write_file(folder("omnilingual-asr-300m-ctc-int8") / "model.int8.part", "left by an earlier run");
  run = pullweight({"omni"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(testing::read_file(folder("omnilingual-asr-300m-ctc-int8") / "model.int8.part"),
            "left by an earlier run");
}

}  // namespace
}  // namespace murmelo
