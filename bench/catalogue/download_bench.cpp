// Download throughput from a loopback host: our resumable verified download (SHA-256 while streaming,
// the .part file, the rename into place, the registries and the progress events) beside the bare libcurl
// C API writing the same file and hashing it with the same SHA-256 in the same run. The ratio of the two
// bytes-per-second figures is what counts (goal: ours at 0.9 or better of the bare transfer).
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "catalogue/download.h"
#include "core/event_sink.h"
#include "core/sha256.h"
#include "fakes/fake_http_server.h"
#include "test_support.h"

namespace murmelo {
namespace {

namespace fs = std::filesystem;

// Times the same 64 MiB fetched from one server in this process, through the project's download
// call and through a plain curl handle. Both rows take the address and the target folder from a
// shared Loopback, but write to different file names. The size and digest given to the checked
// download come from the same body the server sends, so a change to the body carries through to
// the check.
constexpr size_t kFileBytes = 64 * 1024 * 1024;

// Accepts each event and drops it, so the timed download pays for raising progress events but not
// for delivering them.
class NullSink final : public core::EventSink {
 public:
  core::Status emit(std::string_view, const nlohmann::ordered_json&) override { return {}; }
};

struct Loopback {
  std::string body;
  std::string digest;
  std::unique_ptr<testing::FakeHttpServer> server;
  testing::TempDir dir;

  Loopback() {
    body.resize(kFileBytes);
    // The bytes follow from the index alone, so each run serves the same content: index 1 gives
    // 2654435761 >> 13 = 324027, whose low eight bits are 187.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 2654435761u) >> 13);
    digest = core::sha256_hex(body);
    const std::string response = testing::http_response(200, "OK", body);
    // The handler holds its own copy of the response, because the local one ends with this
    // constructor while the server goes on answering.
    server = std::make_unique<testing::FakeHttpServer>(
        [response](const testing::HttpRequest&, testing::HttpConnection& c) { c.send(response); });
  }
};

// Both rows call this before their timed loop, so filling and hashing the body is not measured.
// The object is never deleted, and its members' destructors do not run at exit.
Loopback& loopback() {
  static Loopback* host = new Loopback;
  return *host;
}

void BM_DownloadFileVerified(benchmark::State& state) {
  Loopback& host = loopback();
  const std::string url = host.server->url("/model.onnx");
  auto client = net::HttpClient::build(net::TransferLimits{}, "").value();
  catalogue::DownloadContext ctx{std::make_shared<NullSink>(), core::CancelFlag()};
  const fs::path destination = host.dir.path() / "ours.onnx";
  for (auto _ : state) {
    fs::remove(destination);
    uint64_t overall_done = 0;
    // The job holds plain pointers to the context, the client and the counter, so these must
    // outlive the call; the counter is new for each download and starts at zero.
    catalogue::DownloadJob job{"ParakeetEn",
                               destination,
                               "",
                               1,
                               1,
                               kFileBytes,
                               &ctx,
                               &client,
                               catalogue::ModelFileSpec{"model.onnx", url, kFileBytes, host.digest},
                               &overall_done};
    if (core::Status s = catalogue::download_file(job); !s)
      state.SkipWithError(s.error().to_string().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

struct BareTransfer {
  std::FILE* file = nullptr;
  EVP_MD_CTX* sha = nullptr;
};

// libcurl treats a return value other than the byte count it passed as an error, so a short fwrite
// ends the transfer and curl_easy_perform fails.
size_t bare_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<BareTransfer*>(user);
  const size_t n = size * count;
  EVP_DigestUpdate(t->sha, data, n);
  return std::fwrite(data, 1, n, t->file);
}

void BM_BareLibcurlToFileWithSha256(benchmark::State& state) {
  Loopback& host = loopback();
  const std::string url = host.server->url("/model.onnx");
  const fs::path destination = host.dir.path() / "bare.onnx";
  CURL* curl = curl_easy_init();
  for (auto _ : state) {
    BareTransfer t{std::fopen(destination.c_str(), "wb"), EVP_MD_CTX_new()};
    EVP_DigestInit_ex(t.sha, EVP_sha256(), nullptr);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, bare_write);
    // Set again in each iteration because t is a new object each time, and the one the handle
    // pointed to before has ended.
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("transfer failed");
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(t.sha, out, &len);
    EVP_MD_CTX_free(t.sha);
    // fsync reaches only what the kernel already holds, so stdio's own buffer has to be handed
    // over first.
    std::fflush(t.file);
    ::fsync(::fileno(t.file));  // ours syncs the file before the rename
    std::fclose(t.file);
    benchmark::DoNotOptimize(out);
  }
  curl_easy_cleanup(curl);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

// Real time counts the waits for the socket and the disk, which the thread's CPU time would leave
// out.
BENCHMARK(BM_DownloadFileVerified)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_BareLibcurlToFileWithSha256)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace
}  // namespace murmelo
