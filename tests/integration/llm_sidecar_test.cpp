// The built-in language-model server's life cycle against the fake llama-server: the command line, the
// health wait, a port taken by another user, exits, respawn, stop, abandonment, the parent's death, and a
// chat through the backend.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "core/fs.h"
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

// Another local user (uid 65534) who read the port off the server's command line and listens on it first. It
// answers every request like a healthy server and reports on a pipe every byte it was sent.
class Impostor {
 public:
  static constexpr uid_t kUser = 65534;

  Impostor(int family, const char* address, uint16_t port) {
    sockaddr_storage where{};
    socklen_t length = 0;
    if (family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&where);
      v4->sin_family = AF_INET;
      v4->sin_port = htons(port);
      ::inet_pton(AF_INET, address, &v4->sin_addr);
      length = sizeof *v4;
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&where);
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(port);
      ::inet_pton(AF_INET6, address, &v6->sin6_addr);
      length = sizeof *v6;
    }
    int ready[2], report[2], stop[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(stop, O_CLOEXEC) != 0) {
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only system calls from here on: the test process has other threads.
      ::close(ready[0]);
      ::close(report[0]);
      ::close(stop[1]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(kUser) != 0 || ::setuid(kUser) != 0) ::_exit(10);
      const int listener = ::socket(family, SOCK_STREAM, 0);
      const int dual_stack = 0;
      if (family == AF_INET6) {
        ::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &dual_stack, sizeof dual_stack);
      }
      if (::bind(listener, reinterpret_cast<sockaddr*>(&where), length) != 0 || ::listen(listener, 8) != 0) {
        ::_exit(11);
      }
      if (::write(ready[1], "r", 1) != 1) ::_exit(12);
      static constexpr char kAnswer[] =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\nConnection: "
          "close\r\n\r\n"
          "{\"status\":\"ok\"}";
      for (;;) {
        pollfd waits[2] = {{listener, POLLIN, 0}, {stop[0], POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0 || waits[1].revents != 0) ::_exit(0);
        const int conn = ::accept(listener, nullptr, nullptr);
        if (conn < 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(conn, buffer, sizeof buffer);
        if (n > 0 && ::write(report[1], buffer, static_cast<size_t>(n)) != n) ::_exit(13);
        (void)!::write(conn, kAnswer, sizeof kAnswer - 1);
        ::close(conn);
      }
    }
    ::close(ready[1]);
    ::close(report[1]);
    ::close(stop[0]);
    char byte = 0;
    ready_ = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    report_ = report[0];
    stop_ = stop[1];
  }

  ~Impostor() { (void)stop_and_take_received(); }

  bool ready() const { return ready_; }

  // Everything it was sent, once it has ended.
  std::string stop_and_take_received() {
    if (pid_ <= 0) return {};
    ::close(stop_);
    std::string received;
    char buffer[4096];
    for (ssize_t n = 0; (n = ::read(report_, buffer, sizeof buffer)) > 0;) received.append(buffer, n);
    ::close(report_);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return received;
  }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
  int report_ = -1;
  int stop_ = -1;
};

uint16_t port_argument(const std::vector<std::string>& argv) {
  const auto flag = std::find(argv.begin(), argv.end(), "--port");
  return flag == argv.end() || flag + 1 == argv.end() ? 0 : static_cast<uint16_t>(std::stoi(*(flag + 1)));
}

// A start whose server waits at a gate before it listens, so a test can take the chosen port first. Each
// server the start spawns writes its arguments and then waits at the same gate.
struct GatedStart {
  InstalledHome home;
  fs::path gate_path = home.dir.path() / "listen-gate";
  ScopedEnv gate_env{"FAKE_LLAMA_LISTEN_GATE", gate_path.string()};
  testing::LogCapture logs;
  core::FakeClock clock;
  sidecar::LlamaSidecar sidecar{clock};
  core::CancelFlag abandon;
  core::UniqueFd gate;
  std::future<core::Result<sidecar::ServerEndpoint>> start;
  int last_pid = -1;

  GatedStart() {
    EXPECT_EQ(::mkfifo(gate_path.c_str(), 0600), 0);
    start = std::async(std::launch::async, [this] { return sidecar.ensure_running(abandon); });
  }
  // A failed assertion must not leave the start asleep on the clock for ever.
  ~GatedStart() {
    abandon.cancel();
    if (start.valid()) start.wait();
  }

  // The port of the next server, once it waits at the gate and the start has looked once at the port and
  // gone to sleep; 0 when none came.
  uint16_t next_port() {
    // A server writes its arguments, then its process id, then opens the gate to read. The one before is
    // gone once a new id is there; opening the gate to write then succeeds once the new one has opened it,
    // and each server gets an opening of its own, since the one before was killed at the gate.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (home.fake_pid() <= 0 || home.fake_pid() == last_pid) {
      if (std::chrono::steady_clock::now() > until) return 0;
      std::this_thread::sleep_for(5ms);
    }
    last_pid = home.fake_pid();
    int fd = -1;
    while ((fd = ::open(gate_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
      if (errno != ENXIO || std::chrono::steady_clock::now() > until) return 0;
      std::this_thread::sleep_for(5ms);
    }
    gate = core::UniqueFd(fd);
    if (!clock.wait_for_sleepers(1, 30s)) return 0;
    return port_argument(home.argv());
  }

  // Lets the waiting server listen and moves the clock until the start has an answer.
  core::Result<sidecar::ServerEndpoint> open_gate_and_finish() {
    EXPECT_EQ(::write(gate.get(), "g", 1), 1);
    return finish();
  }
  core::Result<sidecar::ServerEndpoint> finish() {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (start.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < until) {
      if (clock.wait_for_sleepers(1, 50ms)) clock.advance(sidecar::kHealthInterval);
    }
    EXPECT_EQ(start.wait_for(0s), std::future_status::ready);
    return start.get();
  }
};

// The port is chosen before the server binds it, and every local user can read it on the server's command
// line. Whoever takes it first on any address that catches 127.0.0.1 gets neither the key nor a text; the
// server starts again on another port.
TEST(LlmSidecar, APortTakenByAnotherUserIsSentNothingAndTheServerMovesOn) {
  struct Case {
    int family;
    const char* address;
  };
  for (const Case& c : {Case{AF_INET, "127.0.0.1"}, Case{AF_INET, "0.0.0.0"}, Case{AF_INET6, "::"}}) {
    SCOPED_TRACE(c.address);
    GatedStart s;
    const uint16_t taken = s.next_port();
    ASSERT_NE(taken, 0);
    const int first_pid = s.last_pid;
    Impostor impostor(c.family, c.address, taken);
    ASSERT_TRUE(impostor.ready());
    s.clock.advance(sidecar::kHealthInterval);

    const uint16_t port = s.next_port();
    ASSERT_NE(port, 0);
    EXPECT_NE(port, taken);
    core::Result<sidecar::ServerEndpoint> r = s.open_gate_and_finish();
    EXPECT_EQ(impostor.stop_and_take_received(), "");
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->port, port);
    EXPECT_EQ(s.sidecar.server_pid(), s.last_pid);
    EXPECT_TRUE(s.logs.contains("llama-server port held by another process; nothing sent port=" +
                                std::to_string(taken) + " uid=" + std::to_string(Impostor::kUser)));
    EXPECT_TRUE(s.logs.contains("llama-server starting again on another port attempt=2"));
    EXPECT_TRUE(gone_within(first_pid, 5s));
    s.sidecar.stop();
  }
}

// Someone who takes every port the start chooses: after a few the start gives up, saying why.
TEST(LlmSidecar, EveryPortTakenEndsTheStartWithTheReason) {
  GatedStart s;
  std::vector<std::unique_ptr<Impostor>> impostors;
  for (int attempt = 0; attempt < sidecar::kPortAttempts; ++attempt) {
    const uint16_t port = s.next_port();
    ASSERT_NE(port, 0) << attempt;
    impostors.push_back(std::make_unique<Impostor>(AF_INET, "127.0.0.1", port));
    ASSERT_TRUE(impostors.back()->ready());
    s.clock.advance(sidecar::kHealthInterval);
  }
  core::Result<sidecar::ServerEndpoint> r = s.finish();
  // Newest first: each one holds the ends of the older ones' stop pipes it was forked with.
  for (auto it = impostors.rbegin(); it != impostors.rend(); ++it) {
    EXPECT_EQ((*it)->stop_and_take_received(), "");
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "another program is listening on the AI brain's port, so nothing was sent to it \xE2\x80\x94 try "
            "again in a moment");
  EXPECT_FALSE(s.sidecar.server_pid());
  EXPECT_TRUE(gone_within(s.last_pid, 5s));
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
  while (sidecar.is_running_now() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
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
