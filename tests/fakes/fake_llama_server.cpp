// A stand-in for llama-server, steered by environment variables:
//   FAKE_LLAMA_ARGV_FILE     write the arguments received, one per line
//   FAKE_LLAMA_PID_FILE      write the process id
//   FAKE_LLAMA_EXIT_CODE     exit at once with this code
//   FAKE_LLAMA_HEALTH_503    answer /health with 503 this many times before 200
//   FAKE_LLAMA_NEVER_HEALTHY answer /health with 503 for ever
//   FAKE_LLAMA_SSE_FILE      the chat answer's body, sent as it is in pieces of at most 7 bytes
//   FAKE_LLAMA_FDS_FILE      write the numbers of the descriptors open at start, one per line
//   FAKE_LLAMA_LISTEN_GATE   a named pipe: listen only once a byte can be read from it (after the files
//                            above are written), so a test can take the port first
// It listens where --host and --port say, and refuses chat requests without "Bearer" + the key, which, as the
// real server does, it takes from --api-key or else from the LLAMA_API_KEY environment variable.
#include <dirent.h>
#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

const char* env(const char* name) { return std::getenv(name); }

std::string read_all(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The descriptors open now, without the one that lists them.
std::vector<int> open_descriptors() {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != ::dirfd(dir)) fds.push_back(fd);
  }
  ::closedir(dir);
  return fds;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<int> inherited = open_descriptors();
  if (const char* path = env("FAKE_LLAMA_FDS_FILE")) {
    std::ofstream out(path);
    for (const int fd : inherited) out << fd << '\n';
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  if (const char* path = env("FAKE_LLAMA_ARGV_FILE")) {
    std::ofstream out(path, std::ios::binary);
    for (const std::string& a : args) out << a << '\n';
  }
  if (const char* path = env("FAKE_LLAMA_PID_FILE")) std::ofstream(path) << ::getpid() << '\n';
  if (const char* code = env("FAKE_LLAMA_EXIT_CODE")) return std::atoi(code);

  std::string host = "127.0.0.1";
  int port = 8080;
  std::string key = env("LLAMA_API_KEY") ? env("LLAMA_API_KEY") : "";
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--host") host = args[i + 1];
    if (args[i] == "--port") port = std::atoi(args[i + 1].c_str());
    if (args[i] == "--api-key") key = args[i + 1];
  }
  const bool never_healthy = env("FAKE_LLAMA_NEVER_HEALTHY") != nullptr;
  std::atomic<int> refusals_left{env("FAKE_LLAMA_HEALTH_503") ? std::atoi(env("FAKE_LLAMA_HEALTH_503")) : 0};
  const std::string sse =
      env("FAKE_LLAMA_SSE_FILE")
          ? read_all(env("FAKE_LLAMA_SSE_FILE"))
          : std::string("data: {\"choices\":[{\"delta\":{\"content\":\"ok\"}}]}\n\ndata: [DONE]\n\n");

  httplib::Server server;
  server.Get("/health", [&](const httplib::Request&, httplib::Response& res) {
    if (never_healthy || refusals_left.fetch_sub(1) > 0) {
      res.status = 503;
      res.set_content("{\"error\":{\"message\":\"Loading model\"}}", "application/json");
      return;
    }
    res.set_content("{\"status\":\"ok\"}", "application/json");
  });
  server.Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
    if (key.empty() || req.get_header_value("Authorization") != "Bearer " + key) {
      res.status = 401;
      res.set_content("{\"error\":{\"message\":\"Invalid API Key\"}}", "application/json");
      return;
    }
    auto body = std::make_shared<std::string>(sse);
    res.set_chunked_content_provider("text/event-stream", [body](size_t offset, httplib::DataSink& sink) {
      if (offset >= body->size()) {
        sink.done();
        return true;
      }
      const size_t n = std::min<size_t>(7, body->size() - offset);
      return sink.write(body->data() + offset, n);
    });
  });
  if (const char* gate = env("FAKE_LLAMA_LISTEN_GATE")) {
    const int fd = ::open(gate, O_RDONLY | O_CLOEXEC);
    char byte = 0;
    if (fd < 0 || ::read(fd, &byte, 1) != 1) return 4;
    ::close(fd);
  }
  return server.listen(host, port) ? 0 : 3;
}
