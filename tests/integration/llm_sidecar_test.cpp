// The built-in language-model server's life cycle against the fake llama-server: the command line, the
// health wait, exits, respawn, stop, abandonment, the parent's death, and a chat through the backend.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "llm/backend_choice.h"
#include "llm/ollama.h"
#include "llm/sidecar.h"
#include "log_capture.h"
#include "test_support.h"

namespace murmelo::llm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::ScopedEnv;
using testing::TempDir;

const fs::path kFakeServer = fs::path(MURMELO_BIN_DIR) / "fake_llama_server";
const fs::path kSidecarHost = fs::path(MURMELO_BIN_DIR) / "sidecar_host";

// A data home with the fake server installed as the runtime and a sparse file of the model's size.
struct InstalledHome {
  TempDir dir;
  ScopedEnv home{"MURMELO_HOME", dir.path().string()};
  ScopedEnv argv_file{"FAKE_LLAMA_ARGV_FILE", (dir.path() / "argv.txt").string()};
  ScopedEnv pid_file{"FAKE_LLAMA_PID_FILE", (dir.path() / "pid.txt").string()};
  ScopedEnv fds_file{"FAKE_LLAMA_FDS_FILE", (dir.path() / "fds.txt").string()};

  explicit InstalledHome(uint64_t model_size = sidecar::kModelSize) {
    fs::create_directories(sidecar::runtime_dir());
    fs::create_symlink(kFakeServer, sidecar::server_program());
    fs::create_directories(sidecar::model_path().parent_path());
    std::ofstream(sidecar::model_path()).close();
    fs::resize_file(sidecar::model_path(), model_size);
  }

  std::vector<std::string> lines_of(const char* name) const {
    std::ifstream in(dir.path() / name);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::vector<std::string> argv() const { return lines_of("argv.txt"); }
  int fake_pid() const {
    int pid = -1;
    std::ifstream(dir.path() / "pid.txt") >> pid;
    return pid;
  }
};

// Alive and not a zombie (a container's init may be slow to reap orphans).
bool alive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

bool gone_within(int pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (!alive(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return !alive(pid);
}

TEST(LlmSidecar, StartsWithTheFixedCommandLineAfterThreeRefusals) {
  InstalledHome home;
  ScopedEnv refusals("FAKE_LLAMA_HEALTH_503", "3");
  testing::LogCapture logs;
  sidecar::LlamaSidecar sidecar;
  core::Result<sidecar::ServerEndpoint> endpoint = sidecar.ensure_running();
  ASSERT_TRUE(endpoint) << endpoint.error().to_string();
  EXPECT_EQ(endpoint->api_key.size(), 64u);
  const unsigned threads = sidecar::server_threads(std::thread::hardware_concurrency());
  EXPECT_EQ(home.argv(), sidecar::server_arguments(sidecar::model_path(), endpoint->port, threads));
  EXPECT_TRUE(logs.contains("llama-server spawned; waiting for health port=" +
                            std::to_string(endpoint->port) + " threads=" + std::to_string(threads)));
  EXPECT_TRUE(logs.contains("llama-server healthy port=" + std::to_string(endpoint->port)));
  EXPECT_TRUE(sidecar.is_running_now());

  // The live server is reused; a second key is never made for it.
  core::Result<sidecar::ServerEndpoint> again = sidecar.ensure_running();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->port, endpoint->port);
  EXPECT_EQ(again->api_key, endpoint->api_key);

  const int pid = home.fake_pid();
  testing::LogCapture stop_logs;
  sidecar.stop();
  EXPECT_FALSE(alive(pid));
  EXPECT_TRUE(stop_logs.contains("llama-server stopped"));
  testing::LogCapture quiet;
  sidecar.stop();
  EXPECT_TRUE(quiet.lines().empty());
}

// Every local user can read a process's command line; only its own user can read its environment.
TEST(LlmSidecar, TheKeyTravelsInTheEnvironmentAndNoDescriptorOfOursIsInherited) {
  InstalledHome home;
  // A descriptor some other thread opened without close-on-exec while the server starts.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GT(stray, 2);
  sidecar::LlamaSidecar sidecar;
  core::Result<sidecar::ServerEndpoint> endpoint = sidecar.ensure_running();
  ::close(stray);
  ASSERT_TRUE(endpoint) << endpoint.error().to_string();
  const std::string proc = "/proc/" + std::to_string(home.fake_pid());
  const std::string cmdline = testing::read_file(proc + "/cmdline");
  EXPECT_THAT(cmdline, HasSubstr("--no-webui"));
  EXPECT_THAT(cmdline, ::testing::Not(HasSubstr(endpoint->api_key)));
  EXPECT_THAT(testing::read_file(proc + "/environ"),
              HasSubstr(std::string("LLAMA_API_KEY=") + endpoint->api_key + '\0'));
  EXPECT_EQ(home.lines_of("fds.txt"), (std::vector<std::string>{"0", "1", "2"}));
  sidecar.stop();
}

TEST(LlmSidecar, ThreadCounts) {
  for (const auto& [processors, threads] : {std::pair{1u, 1u}, {2u, 1u}, {5u, 4u}, {16u, 8u}, {0u, 3u}}) {
    EXPECT_EQ(sidecar::server_threads(processors), threads) << processors;
  }
}

TEST(LlmSidecar, NotInstalledStartsNothing) {
  InstalledHome home(sidecar::kModelSize - 1);
  EXPECT_FALSE(sidecar::is_installed());
  EXPECT_TRUE(SidecarBackend().is_noop());
  sidecar::LlamaSidecar sidecar;
  core::Result<sidecar::ServerEndpoint> r = sidecar.ensure_running();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "The AI brain isn't installed yet \xE2\x80\x94 grab it in Settings \xE2\x86\x92 Speech & AI.");
  EXPECT_TRUE(home.argv().empty());
}

TEST(LlmSidecar, ExitDuringStartupIsReported) {
  InstalledHome home;
  ScopedEnv exit_code("FAKE_LLAMA_EXIT_CODE", "1");
  sidecar::LlamaSidecar sidecar;
  core::Result<sidecar::ServerEndpoint> r = sidecar.ensure_running();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "the AI brain exited during startup (status exit code: 1)");
  EXPECT_FALSE(sidecar.server_pid());
}

TEST(LlmSidecar, NeverHealthyGivesUpAfterNinetySecondsOnTheClock) {
  InstalledHome home;
  ScopedEnv never("FAKE_LLAMA_NEVER_HEALTHY", "1");
  core::FakeClock clock;
  sidecar::LlamaSidecar sidecar(clock);
  std::thread mover([&] {
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(89s);
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(1s);
  });
  core::Result<sidecar::ServerEndpoint> r = sidecar.ensure_running();
  mover.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "the AI brain didn't come up in time \xE2\x80\x94 try again in a moment");
  EXPECT_FALSE(alive(home.fake_pid()));
}

TEST(LlmSidecar, AbandonedStartLeavesNoChild) {
  InstalledHome home;
  ScopedEnv never("FAKE_LLAMA_NEVER_HEALTHY", "1");
  core::FakeClock clock;
  sidecar::LlamaSidecar sidecar(clock);
  core::CancelFlag abandon;
  std::thread canceller([&] {
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    EXPECT_FALSE(sidecar.is_running_now());  // a start in progress holds the lock
    abandon.cancel();
  });
  core::Result<sidecar::ServerEndpoint> r = sidecar.ensure_running(abandon);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_FALSE(alive(home.fake_pid()));
  EXPECT_FALSE(sidecar.server_pid());
}

TEST(LlmSidecar, ConcurrentStartsShareOneServer) {
  InstalledHome home;
  ScopedEnv refusals("FAKE_LLAMA_HEALTH_503", "2");
  sidecar::LlamaSidecar sidecar;
  std::future<core::Result<sidecar::ServerEndpoint>> first =
      std::async(std::launch::async, [&] { return sidecar.ensure_running(); });
  std::future<core::Result<sidecar::ServerEndpoint>> second =
      std::async(std::launch::async, [&] { return sidecar.ensure_running(); });
  core::Result<sidecar::ServerEndpoint> a = first.get();
  core::Result<sidecar::ServerEndpoint> b = second.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->port, b->port);
  EXPECT_EQ(a->api_key, b->api_key);
  sidecar.stop();
}

TEST(LlmSidecar, RespawnsAfterTheServerWasKilledFromOutside) {
  InstalledHome home;
  sidecar::LlamaSidecar sidecar;
  core::Result<sidecar::ServerEndpoint> first = sidecar.ensure_running();
  ASSERT_TRUE(first) << first.error().to_string();
  const int first_pid = home.fake_pid();
  ASSERT_EQ(::kill(first_pid, SIGKILL), 0);
  // A killed process with threads is reported ended only once every thread is gone.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (sidecar.is_running_now() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(sidecar.is_running_now());

  testing::LogCapture logs;
  core::Result<sidecar::ServerEndpoint> second = sidecar.ensure_running();
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_TRUE(logs.contains("llama-server died; respawning"));
  EXPECT_NE(home.fake_pid(), first_pid);
  EXPECT_NE(second->api_key, first->api_key);
  sidecar.stop();
}

TEST(LlmSidecar, ServerDiesWithTheApplication) {
  InstalledHome home;
  int out_pipe[2];
  ASSERT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
  const pid_t host = ::fork();
  if (host == 0) {
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::execl(kSidecarHost.c_str(), kSidecarHost.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  std::string line;
  char c = 0;
  while (::read(out_pipe[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out_pipe[0]);
  const int server_pid = std::atoi(line.c_str());
  ASSERT_GT(server_pid, 0) << line;
  ASSERT_TRUE(alive(server_pid));

  ASSERT_EQ(::kill(host, SIGKILL), 0);
  int status = 0;
  ::waitpid(host, &status, 0);
  EXPECT_TRUE(gone_within(server_pid, 1s));
}

TEST(LlmSidecar, ChatThroughTheBackendStripsReasoning) {
  InstalledHome home;
  const fs::path sse = home.dir.path() / "answer.sse";
  testing::write_file(
      sse,
      "data: {\"choices\":[{\"delta\":{\"content\":\"<think>which words?</think>\"}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\" The meeting\"}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\" is moved.\"},\"finish_reason\":\"stop\"}]}\n\n"
      "data: [DONE]\n\n");
  ScopedEnv answer("FAKE_LLAMA_SSE_FILE", sse.string());
  sidecar::LlamaSidecar sidecar;
  SidecarBackend backend(sidecar);
  EXPECT_FALSE(backend.is_noop());
  LlmRequest request;
  request.text = "the meeting is moved";
  std::vector<std::string> pieces;
  core::Result<std::string> r =
      backend.complete(request, {}, [&](std::string_view p) { pieces.emplace_back(p); });
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, "The meeting is moved.");
  EXPECT_EQ(pieces.size(), 3u);
  sidecar.stop();
}

TEST(LlmBackendChoice, ReloadSwapsTheBackendAndStopsTheServer) {
  InstalledHome home;
  settings::AppSettings settings = settings::AppSettings::defaults();
  LlmBackendSlot slot(build_llm_backend(settings));
  EXPECT_NE(dynamic_cast<const SidecarBackend*>(slot.get().get()), nullptr);
  ASSERT_TRUE(sidecar::sidecar().ensure_running());
  const int pid = home.fake_pid();
  const LlmBackendHandle running = slot.get();  // a completion in flight keeps its backend

  settings.llm_runtime = settings::LlmRuntime::Ollama;
  settings.ollama_url = "http://127.0.0.1:1/";
  settings.ai_model = "m";
  reload_llm_backend(slot, settings);
  const auto* ollama = dynamic_cast<const OllamaClient*>(slot.get().get());
  ASSERT_NE(ollama, nullptr);
  EXPECT_EQ(ollama->base_url(), "http://127.0.0.1:1/");
  EXPECT_NE(dynamic_cast<const SidecarBackend*>(running.get()), nullptr);
  EXPECT_TRUE(gone_within(pid, 5s));

  settings.llm_runtime = settings::LlmRuntime::Disabled;
  reload_llm_backend(slot, settings);
  EXPECT_TRUE(slot.get()->is_noop());
  settings.llm_runtime = settings::LlmRuntime::Embedded;
  reload_llm_backend(slot, settings);
  EXPECT_FALSE(sidecar::sidecar().server_pid());  // nothing starts before the next completion
}

}  // namespace
}  // namespace murmelo::llm
