// The resumable verified download and the language-model installation against a loopback release host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "catalogue/download.h"
#include "catalogue/published_digest.h"
#include "core/fs.h"
#include "core/sha256.h"
#include "fakes/fake_http_server.h"
#include "fakes/zip_writer.h"
#include "llm/install.h"
#include "log_capture.h"
#include "recording_event_sink.h"
#include "test_support.h"

namespace murmelo::llm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::http_response;
using testing::HttpConnection;
using testing::HttpRequest;
using testing::read_file;
using testing::RecordingEventSink;
using testing::ScopedEnv;
using ::testing::StartsWith;
using testing::TempDir;
using testing::write_file;

// Serves files by path, honouring "Range: bytes=N-" (206, or 416 past the end) unless told to ignore it.
struct ReleaseHost {
  // Keys are whole request targets with their leading slash. The handler looks them up anew for
  // each request, so a test may add or replace an entry after the server has started, as long as
  // it does so before the request that needs it. Declared before `server`, the map also outlives
  // the server whose handler reads it.
  std::map<std::string, std::string> files;
  bool ignore_range = false;
  // The handler keeps `this`, so a ReleaseHost must stay where it was built for as long as its
  // server runs; a copied or moved one would answer from the files of the old object.
  FakeHttpServer server{[this](const HttpRequest& req, HttpConnection& c) {
    const auto it = files.find(req.target);
    if (it == files.end()) {
      c.send(http_response(404, "Not Found", ""));
      return;
    }
    const std::string& body = it->second;
    const std::optional<std::string> range = req.header("range");
    if (range && !ignore_range) {
      // Skips the six characters of "bytes=" and lets the number parser stop at the dash:
      // "bytes=1000-" gives 1000.
      const uint64_t from = std::stoull(range->substr(6));
      // A start equal to the size is past the end too, since offsets count from zero. A complete
      // .part of 614400 bytes asks for byte 614400 and so gets the 416.
      if (from >= body.size()) {
        c.send(http_response(416, "Range Not Satisfiable", ""));
        return;
      }
      // The last offset is inclusive, one less than the size: resuming 614400 bytes at 1000
      // answers "bytes 1000-614399/614400".
      c.send(http_response(206, "Partial Content", body.substr(from),
                           {"Content-Range: bytes " + std::to_string(from) + "-" +
                            std::to_string(body.size() - 1) + "/" + std::to_string(body.size())}));
      return;
    }
    c.send(http_response(200, "OK", body));
  }};

  std::string url(const std::string& path) const { return server.url(path); }
};

net::HttpClient client() { return net::HttpClient::build(net::TransferLimits{}, "murmelo-test").value(); }

// One download with its own folder, event record, client and running total. Each block below makes
// a new one, so a .part or an event left by one scenario can't decide the next; only the host and
// its request log are shared.
struct Download {
  TempDir dir;
  fs::path destination = dir.path() / "encoder.int8.onnx";
  // The partial file replaces the last extension alone, so "encoder.int8.onnx" becomes
  // "encoder.int8.part". The tests plant bytes here to make a download resume, and look here to
  // see that nothing was left.
  fs::path part = dir.path() / "encoder.int8.part";
  std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();
  catalogue::DownloadContext context{events, core::CancelFlag()};
  net::HttpClient http = client();
  // Starts above zero so that the tests can tell adding to the total from overwriting it: after a
  // file of 614400 bytes it must read 615400.
  uint64_t overall_done = 1000;

  // Runs one download to its end on the calling thread. The declared size stays at 1 although the
  // served files are larger; the progress events still have to give the real length, so a total
  // copied from the spec would fail the tests.
  core::Status run(const std::string& url, std::optional<std::string> sha256, uint64_t size = 1) {
    const std::string name = "encoder.int8.onnx";
    catalogue::ModelFileSpec spec{name, url, size, std::nullopt};
    if (sha256) spec.sha256 = *sha256;
    // The fields go by position: file 2 of 3, and 5000 as the overall total, just as they come
    // back in the expected progress event. The job holds pointers to the members of this object,
    // so the counter it advances is the one the tests read afterwards.
    catalogue::DownloadJob job{"ParakeetEn", destination, "download", 2,    3,
                               5000,         &context,    &http,      spec, &overall_done};
    return catalogue::download_file(job);
  }
};

TEST(DownloadFile, FreshResumedRestartedAndAlreadyComplete) {
  ReleaseHost host;
  // 600 KiB is 614400 bytes: past the reporting step of 524288 once but not twice, which is why
  // exactly one intermediate event is expected.
  const std::string body(600 * 1024, 'z');
  host.files["/m.onnx"] = body;
  const std::string digest = core::sha256_hex(body);

  {  // fresh: no Range, verified, moved, one intermediate report past 512 KiB and the last one
    Download d;
    ASSERT_TRUE(d.run(host.url("/m.onnx"), digest));
    EXPECT_EQ(read_file(d.destination), body);
    EXPECT_FALSE(fs::exists(d.part));
    EXPECT_EQ(d.overall_done, 1000 + body.size());
    const auto events = d.events->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events.back().name, "model://progress");
    EXPECT_EQ(
        events.back().payload,
        nlohmann::json::parse(
            R"({"model":"ParakeetEn","file_index":2,"file_total":3,"file_name":"encoder.int8.onnx","bytes_downloaded":614400,"bytes_total":614400,"overall_bytes":615400,"overall_total":5000,"phase":"download"})"));
    EXPECT_FALSE(host.server.requests().back().header("range"));
    // The progress kept for a running download must be gone once it ends, or the model would still
    // look as if it were downloading.
    EXPECT_FALSE(catalogue::inflight_progress_get("ParakeetEn"));
  }
  {  // resumed from a .part of 1000 bytes, with an upper-case digest
    Download d;
    write_file(d.part, body.substr(0, 1000));
    std::string upper = digest;
    // The cast to unsigned char comes first because toupper is undefined for negative values,
    // which a plain char can hold.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_TRUE(d.run(host.url("/m.onnx"), upper));
    EXPECT_EQ(host.server.requests().back().header("range"), "bytes=1000-");
    EXPECT_EQ(read_file(d.destination), body);
    // The total covers the whole file, not the 613400 bytes that were still to come after the
    // resume.
    EXPECT_EQ(d.events->events().back().payload["bytes_total"], body.size());
  }
  {  // the server ignores the range: the .part starts over
    // The host now answers the Range request with 200 and the full body. Appending that to the
    // .part would leave the old bytes in front and break the digest, so the download has to
    // truncate first. The flag is set back at the end of the block because the next one needs
    // ranges again.
    host.ignore_range = true;
    Download d;
    write_file(d.part, "garbage that must not stay");
    ASSERT_TRUE(d.run(host.url("/m.onnx"), digest));
    EXPECT_EQ(read_file(d.destination), body);
    host.ignore_range = false;
  }
  {  // a complete .part answered with 416: verified from disk, one event only
    Download d;
    write_file(d.part, body);
    ASSERT_TRUE(d.run(host.url("/m.onnx"), digest));
    EXPECT_EQ(read_file(d.destination), body);
    const auto events = d.events->events();
    // No body bytes arrive after a 416, so no step can be crossed and only the closing event
    // remains.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload["bytes_downloaded"], body.size());
    EXPECT_EQ(events[0].payload["bytes_total"], body.size());
  }
}

TEST(DownloadFile, Failures) {
  ReleaseHost host;
  host.files["/m.onnx"] = "payload";
  {
    Download d;
    const core::Status s = d.run(host.url("/m.onnx"), std::string(64, '0'));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().to_string(), "SHA256 mismatch for encoder.int8.onnx: expected " +
                                         std::string(64, '0') + ", got " + core::sha256_hex("payload"));
    // After a mismatch the .part has to go: the next attempt would otherwise resume behind the bad
    // bytes and fail again. The refused file is not counted either, so the overall total keeps its
    // starting value.
    EXPECT_FALSE(fs::exists(d.part));
    EXPECT_TRUE(d.events->events().empty());
    EXPECT_EQ(d.overall_done, 1000u);
  }
  {
    Download d;
    const core::Status s = d.run(host.url("/missing"), std::nullopt);
    ASSERT_FALSE(s);
    // Only the start is compared, because the rest of the message holds the server's port, which
    // differs between runs.
    EXPECT_THAT(
        s.error().to_string(),
        StartsWith("model download HTTP error: HTTP status client error (404 Not Found) for url (http://"));
  }
  {
    Download d;
    host.files["/empty"] = "";
    write_file(d.part, "");  // an empty .part sends no Range; the 416 path needs bytes on disk
    ASSERT_TRUE(d.run(host.url("/empty"), std::nullopt));
  }
  {
    Download d;
    const std::size_t requests_before = host.server.requests().size();
    // Claims the destination the way a running download does, so the call below meets a path that
    // is already taken.
    ASSERT_TRUE(catalogue::inflight_path_insert(d.destination));
    const core::Status s = d.run(host.url("/m.onnx"), std::nullopt);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().to_string(),
              "That download is already running \xE2\x80\x94 give it a moment to finish.");
    // The claim was made by hand and must be given back by hand; the refused download must not be
    // the one to release a claim it doesn't own.
    catalogue::inflight_path_remove(d.destination);
    EXPECT_EQ(host.server.requests().size(), requests_before);  // nothing was sent
    EXPECT_FALSE(fs::exists(d.part));
  }
  {
    Download d;
    // Cancelled before the start, so the outcome doesn't depend on how far a transfer gets.
    d.context.cancel.cancel();
    const core::Status s = d.run(host.url("/m.onnx"), std::nullopt);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().to_string(), "download cancelled");
    EXPECT_FALSE(fs::exists(d.part)) << "the cancel is seen before the answer: nothing is written";
    EXPECT_FALSE(fs::exists(d.destination));
    EXPECT_FALSE(catalogue::inflight_progress_get("ParakeetEn"));
  }
}

TEST(DownloadFile, ReportsOnlyPastHalfAMebibyte) {
  ReleaseHost host;
  // Exactly 512 KiB, and one byte more in the next file. The intermediate report needs strictly
  // more than 524288 bytes since the last one, so the first file yields the closing event alone
  // and the second yields two.
  host.files["/exact"] = std::string(524288, 'a');
  host.files["/more"] = std::string(524289, 'a');
  Download exact;
  exact.overall_done = 0;
  ASSERT_TRUE(exact.run(host.url("/exact"), std::nullopt));
  EXPECT_EQ(exact.events->events().size(), 1u);
  Download more;
  more.overall_done = 0;
  ASSERT_TRUE(more.run(host.url("/more"), std::nullopt));
  EXPECT_EQ(more.events->events().size(), 2u);
}

// A data home for installations, with a release host serving the server archive and a stand-in model.
struct InstallHome {
  // The order of these members matters: the folder must exist before the variable that names it is
  // set, and since members go in reverse order, the variable is restored before the folder is
  // removed.
  TempDir dir;
  ScopedEnv home{"MURMELO_HOME", dir.path().string()};
  ReleaseHost host;
  std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();
  catalogue::DownloadContext context{events, core::CancelFlag()};
  LlmInstallPlan plan;
  // Installations and removals take turns on the one sidecar whose files they change.
  sidecar::LlamaSidecar sidecar;

  InstallHome() {
    const std::string zip =
        testing::make_zip({{"llama-server", "#!/bin/sh\necho fake\n", testing::ZipEntry::Kind::File},
                           {"libllama.so", "lib", testing::ZipEntry::Kind::File}});
    host.files["/release/llama.zip"] = zip;
    host.files["/model.gguf"] = "tiny model";
    // The server archive is pinned: its digest is computed from the very bytes the host serves.
    // Tests of the unpinned path reset this digest and set `digest_listed`.
    plan.server = {"llama-server (linux-cpu-x64)", host.url("/release/llama.zip"), zip.size(),
                   core::sha256_hex(zip)};
    // The size is that of the real model while the host serves ten bytes. It decides whether a
    // model already on disk can stay; installations that fetch the short file still succeed.
    plan.model = {std::string(sidecar::kModelFile), host.url("/model.gguf"), sidecar::kModelSize,
                  std::nullopt};
  }

  // Makes a model of the wanted length without writing its data: growing an empty file leaves a
  // hole, so more than two gigabytes cost next to no time or disk space. resize_file needs an
  // existing file, hence the folder and the empty file first.
  void sparse_model(uint64_t size) const {
    fs::create_directories(sidecar::model_path().parent_path());
    std::ofstream(sidecar::model_path()).close();
    fs::resize_file(sidecar::model_path(), size);
  }
};

TEST(LlmInstall, InstallsTheServerFromTheReleaseHost) {
  InstallHome h;
  // With a model of the right size in place, the server is the one thing left to install, and the
  // request count below can prove it.
  h.sparse_model(sidecar::kModelSize);
  bool rebuilt = false;
  core::Result<bool> r = download_llm_model(h.sidecar, h.context, h.plan, [&] { rebuilt = true; });
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(*r);
  EXPECT_TRUE(rebuilt);
  struct stat st {};
  ASSERT_EQ(::stat(sidecar::server_program().c_str(), &st), 0);
  // 0100 is the owner's execute bit, without which the unpacked server could not be started.
  EXPECT_NE(st.st_mode & 0100, 0u);
  EXPECT_EQ(read_file(sidecar::runtime_dir() / "libllama.so"), "lib");
  // Archive and extraction folder are working files; a successful installation leaves neither
  // behind.
  EXPECT_FALSE(fs::exists(llm_server_archive_path()));
  EXPECT_FALSE(fs::exists(llm_extraction_dir()));
  EXPECT_TRUE(sidecar::is_installed());
  ASSERT_EQ(h.host.server.requests().size(), 1u);  // the model was already there
  EXPECT_EQ(h.events->events().back().payload["model"], "LlamaServer");
  EXPECT_EQ(h.events->events().back().payload["phase"], "");

  // Everything in place: no request at all, still true.
  core::Result<bool> again = download_llm_model(h.sidecar, h.context, h.plan, {});
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
  EXPECT_EQ(h.host.server.requests().size(), 1u);
}

// The listing the release host publishes for a tagged release, with the archive's asset among others.
std::string release_listing(const std::string& asset_entry) {
  // Another file with a well-formed digest of its own stands first, so a lookup that took the
  // first entry instead of matching the name would fail. The entry passed in is pasted as it is
  // and must be a complete JSON object.
  return R"({"tag_name":"b10199","assets":[{"name":"llama-b10199-bin-win-cpu-x64.zip","digest":"sha256:)" +
         std::string(64, 'a') + R"("},)" + asset_entry + "]}";
}

constexpr char kListingPath[] = "/repos/ggml-org/llama.cpp/releases/tags/b10199";
constexpr char kArchivePath[] =
    "/ggml-org/llama.cpp/releases/download/b10199/llama-b10199-bin-ubuntu-x64.zip";

TEST(LlmInstall, WithoutAPinTheArchiveIsCheckedAgainstTheDigestItsReleasePublishes) {
  InstallHome h;
  h.sparse_model(sidecar::kModelSize);
  const std::string zip = h.host.files["/release/llama.zip"];
  h.host.files[kArchivePath] = zip;
  // The plan needs an address in the release layout, because owner, repository and tag for the
  // listing are read from it. The short "/release/llama.zip" has none of them.
  h.plan.server.url = h.host.url(kArchivePath);
  h.plan.server.sha256.reset();
  h.plan.server.digest_listed = true;
  // An empty path gives the bare address of the host, to which the listing path is added. The same
  // server thus plays both the release host and its API.
  h.plan.release_api = h.host.url("");
  // Upper-case hex is the same digest.
  std::string published = core::sha256_hex(zip);
  for (char& c : published) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  h.host.files[kListingPath] =
      release_listing(R"({"name":"llama-b10199-bin-ubuntu-x64.zip","digest":"sha256:)" + published + R"("})");

  core::Result<bool> r = download_llm_model(h.sidecar, h.context, h.plan, {});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(*r);
  EXPECT_TRUE(sidecar::is_installed());
  const auto requests = h.host.server.requests();
  // The listing has to come first, since the digest must be known before the archive can be
  // checked. The model is already there and adds no request.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, kListingPath);
  EXPECT_EQ(requests[1].target, kArchivePath);
}

TEST(LlmInstall, RefusesTheServerWhenItsReleaseVouchesForNoMatchingDigest) {
  const std::string refused = "The AI brain's server can't be installed safely (";
  const std::string permanent = "), and trying again won't change that";
  const std::string asset = "llama-b10199-bin-ubuntu-x64.zip";
  struct Case {
    const char* what;
    std::string listing;  // empty: the listing comes from another host
    std::string expected;
  };
  // Well formed but not the archive's digest, so the first case gets as far as comparing. Its
  // expected text stops before the actual digest, which is why the loop compares only the start of
  // the message.
  const std::string wrong = std::string(64, 'b');
  // The "asset missing" case lists the archive's name with ".sig" added, which shows that names
  // are compared whole and not by their beginning.
  const std::vector<Case> cases = {
      {"wrong digest", release_listing(R"({"name":")" + asset + R"(","digest":"sha256:)" + wrong + R"("})"),
       refused + asset + " does not match the digest its release publishes" + permanent +
           ": SHA256 mismatch for llama-server (linux-cpu-x64): expected " + wrong + ", got "},
      {"no digest", release_listing(R"({"name":")" + asset + R"("})"),
       refused + "its release publishes no digest for " + asset + permanent},
      {"null digest", release_listing(R"({"name":")" + asset + R"(","digest":null})"),
       refused + "its release publishes no digest for " + asset + permanent},
      {"digest of another kind",
       release_listing(R"({"name":")" + asset + R"(","digest":"sha512:)" + wrong + R"("})"),
       refused + "its release publishes a digest for " + asset +
           " that is not \"sha256:\" and 64 hex digits" + permanent},
      {"short digest", release_listing(R"({"name":")" + asset + R"(","digest":"sha256:abc"})"),
       refused + "its release publishes a digest for " + asset +
           " that is not \"sha256:\" and 64 hex digits" + permanent},
      {"asset missing",
       release_listing(R"({"name":")" + asset + R"(.sig","digest":"sha256:)" + wrong + R"("})"),
       refused + "its release lists no file named " + asset + permanent},
      {"malformed JSON", R"({"assets":[{"name":")" + asset + R"(",)",
       refused + "its release listing is not valid JSON" + permanent},
      {"no assets", R"({"assets":{}})", refused + "its release listing has no list of files" + permanent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InstallHome h;
    h.host.files[kArchivePath] = h.host.files["/release/llama.zip"];
    h.plan.server.url = h.host.url(kArchivePath);
    h.plan.server.sha256.reset();
    h.plan.server.digest_listed = true;
    h.plan.release_api = h.host.url("");
    h.host.files[kListingPath] = c.listing;
    bool rebuilt = false;
    core::Result<bool> r = download_llm_model(h.sidecar, h.context, h.plan, [&] { rebuilt = true; });
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().to_string(), StartsWith(c.expected));
    // A refusal that will repeat must not invite another attempt. "trying again" in the expected
    // text does not contain "try again", so the two checks don't contradict each other.
    EXPECT_THAT(r.error().to_string(), ::testing::Not(::testing::HasSubstr("try again")));
    EXPECT_FALSE(rebuilt);
    EXPECT_FALSE(fs::exists(sidecar::runtime_dir()));
    EXPECT_FALSE(fs::exists(llm_server_archive_path()));
    // With the wrong digest the archive was really downloaded before it was refused, so its
    // temporary file has to be gone as well as the final one.
    EXPECT_FALSE(fs::exists(catalogue::download_temporary_path(llm_server_archive_path())));
  }
}

TEST(LlmInstall, AListingIsReadOnlyFromTheOneNameTheBuildGivesIt) {
  // Another name for the same listener is another name all the same.
  for (const char* other_name : {"localhost"}) {
    SCOPED_TRACE(other_name);
    InstallHome h;
    ReleaseHost elsewhere;
    const std::string zip = h.host.files["/release/llama.zip"];
    // The digest listed here is the right one for the archive, so the place the listing came from
    // is the only ground left for refusing it.
    const std::string listing =
        release_listing(R"({"name":"llama.zip","digest":"sha256:)" + core::sha256_hex(zip) + R"("})");
    elsewhere.files[kListingPath] = listing;
    const std::string other =
        "http://" + std::string(other_name) + ":" + std::to_string(elsewhere.server.port()) + kListingPath;
    // Every target except the listing gets the real archive, so an installation that went on after
    // the redirect would succeed and fail this test. The handler refers to `other` and `zip`,
    // which are declared earlier and therefore outlive the server.
    FakeHttpServer redirecting([&](const HttpRequest& req, HttpConnection& c) {
      if (req.target == kListingPath) {
        c.send(http_response(302, "Found", "", {"Location: " + other}));
        return;
      }
      c.send(http_response(200, "OK", zip));
    });
    h.plan.server.url = redirecting.url("/ggml-org/llama.cpp/releases/download/b10199/llama.zip");
    h.plan.server.sha256.reset();
    h.plan.server.digest_listed = true;
    h.plan.release_api = redirecting.url("");
    core::Result<bool> r = download_llm_model(h.sidecar, h.context, h.plan, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "The AI brain's server can't be installed safely (its release listing came from " + other +
                  ", not from " + redirecting.url("") + "), and trying again won't change that");
    EXPECT_EQ(redirecting.requests().size(), 1u);  // the archive was never fetched
    EXPECT_FALSE(fs::exists(sidecar::runtime_dir()));
  }
}

TEST(PublishedDigest, OnlyTheExactOriginCounts) {
  const std::string api = "https://api.release.example";
  // Scheme, host and port make the origin. Letter case in the host doesn't count, 443 is what
  // https means without a port, and the path plays no part.
  for (const char* same : {"https://api.release.example/repos/x", "https://API.Release.Example:443/repos/x",
                           "https://api.release.example"}) {
    EXPECT_TRUE(catalogue::same_origin(same, api)) << same;
  }
  // Each entry differs in one respect: a sibling, parent or child host, a host that merely begins
  // with the right name, another scheme, another port. Text that is no URL has no origin and
  // matches nothing.
  for (const char* other :
       {"https://uploads.release.example/repos/x", "https://release.example/repos/x",
        "https://evil.api.release.example/repos/x", "https://api.release.example.evil/repos/x",
        "http://api.release.example/repos/x", "https://api.release.example:8443/repos/x", "not a url"}) {
    EXPECT_FALSE(catalogue::same_origin(other, api)) << other;
  }
}

TEST(LlmInstall, WithoutAPinTheModelIsCheckedAgainstTheDigestTheModelHostLists) {
  const std::string file = "Qwen3-4B-Instruct-2507-Q4_K_M.gguf";
  const std::string path = "/unsloth/Qwen3-4B-Instruct-2507-GGUF/resolve/main/" + file;
  const std::string listing = "/api/models/unsloth/Qwen3-4B-Instruct-2507-GGUF/tree/main";
  const std::string digest = core::sha256_hex("tiny model");
  // Builds a listing with a folder entry ahead of the model's file. `lfs` is pasted behind the
  // size, so it is either empty or starts with its own comma.
  auto tree = [&](const std::string& lfs) {
    return R"([{"type":"directory","path":"docs","oid":"x"},{"type":"file","path":")" + file +
           R"(","size":10)" + lfs + "}]";
  };
  const std::string refused = "The AI brain's model can't be installed safely (";
  const std::string permanent = "), and trying again won't change that";
  struct Case {
    const char* what;
    std::string listing;
    std::string error;  // empty: installed
  } cases[] = {
      {"another file's digest", tree(R"(,"lfs":{"oid":")" + std::string(64, 'e') + R"(","size":10})"),
       "SHA256 mismatch for " + file + ": expected " + std::string(64, 'e') + ", got " + digest},
      {"no digest", tree(""), refused + "the model host publishes no digest for " + file + permanent},
      {"a digest of another kind", tree(R"(,"lfs":{"oid":"sha1:abc","size":10})"),
       refused + "the model host publishes a digest for " + file + " that is not 64 hex digits" + permanent},
      {"not listed", "[]", refused + "the model host lists no file named " + file + permanent},
      {"not JSON", "<html>", refused + "the model host's listing is not valid JSON" + permanent},
      {"its digest", tree(R"(,"lfs":{"oid":")" + digest + R"(","size":10,"pointerSize":134})"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InstallHome h;
    // A server program already in place takes the installation straight to the model, so the
    // requests and errors below concern the model alone.
    write_file(sidecar::server_program(), "present");
    h.host.files[path] = "tiny model";
    h.host.files[listing] = c.listing;
    h.plan.model.url = h.host.url(path);
    h.plan.model.digest_listed = true;
    core::Result<bool> r = download_llm_model(h.sidecar, h.context, h.plan, {});
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(read_file(sidecar::model_path()), "tiny model");
      const auto requests = h.host.server.requests();
      ASSERT_EQ(requests.size(), 2u);
      EXPECT_EQ(requests[0].target, listing);
    } else {
      ASSERT_FALSE(r);
      // The mismatch is reported here in its plain form, without the "can't be installed safely"
      // frame that the server's mismatch gets; the other refusals do carry the frame.
      EXPECT_EQ(r.error().to_string(), c.error);
      EXPECT_FALSE(fs::exists(sidecar::model_path()));
    }
  }
}

TEST(LlmInstall, RefusesTheServerWithNeitherPinNorListing) {
  InstallHome h;
  // The pin is gone and `digest_listed` stays at its default, so there is nothing to check the
  // archive against. The refusal must come before any request is sent.
  h.plan.server.sha256.reset();
  core::Result<bool> r = download_llm_model(h.sidecar, h.context, h.plan, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "The AI brain's server can't be installed safely (this build has no digest to check it against), "
            "and trying "
            "again won't change that");
  EXPECT_TRUE(h.host.server.requests().empty());
}

TEST(LlmInstall, DefaultPlanReadsTheTaggedReleasesListingOnTheReleaseHostsApiName) {
  const std::string api = "https://api.release.example";
  const auto listing = catalogue::digest_listing(
      "https://release.example/ggml-org/llama.cpp/releases/download/b10199/llama-b10199-bin-ubuntu-x64.zip",
      api);
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->kind, catalogue::DigestListing::Kind::ReleaseAssets);
  EXPECT_EQ(listing->url, api + "/repos/ggml-org/llama.cpp/releases/tags/b10199");
  EXPECT_EQ(listing->entry, "llama-b10199-bin-ubuntu-x64.zip");
  // None of these has the full owner, repository, tag and file layout: "latest" in place of a tag,
  // too few parts, an empty repository or file name, no host, or ".." where the tag belongs, which
  // would lead the listing path elsewhere.
  for (const char* other :
       {"https://r.example/ggml-org/llama.cpp/releases/latest/download/x.zip", "https://r.example/x.zip", "",
        "https://r.example/ggml-org//releases/download/b1/x.zip",
        "https://r.example/o/r/releases/download/t/", "/o/r/releases/download/t/x.zip",
        "https://r.example/o/r/releases/download/../x.zip"}) {
    EXPECT_FALSE(catalogue::digest_listing(other, api)) << other;
  }
  const LlmInstallPlan plan = default_llm_install_plan();
  EXPECT_EQ(plan.release_api, "https://" MURMELO_TEST_RELEASE_API_HOST);
  // The default plan pins neither file, so both installations depend on a listing being found for
  // their addresses, as checked below.
  EXPECT_FALSE(plan.server.sha256);
  EXPECT_TRUE(plan.server.digest_listed);
  EXPECT_FALSE(plan.model.sha256);
  EXPECT_TRUE(plan.model.digest_listed);
  const auto server_listing = catalogue::digest_listing(plan.server.url, plan.release_api);
  ASSERT_TRUE(server_listing);
  EXPECT_EQ(server_listing->url,
            "https://" MURMELO_TEST_RELEASE_API_HOST "/repos/ggml-org/llama.cpp/releases/tags/b10199");
  const auto model_listing = catalogue::digest_listing(plan.model.url, plan.release_api);
  ASSERT_TRUE(model_listing);
  EXPECT_EQ(model_listing->kind, catalogue::DigestListing::Kind::ModelTree);
  EXPECT_THAT(model_listing->url,
              ::testing::EndsWith("/api/models/unsloth/Qwen3-4B-Instruct-2507-GGUF/tree/main"));
  EXPECT_EQ(model_listing->entry, "Qwen3-4B-Instruct-2507-Q4_K_M.gguf");
}

TEST(LlmInstall, WrongSizeModelIsFetchedAgainAndOldModelsGo) {
  InstallHome h;
  write_file(sidecar::server_program(), "present");
  h.sparse_model(sidecar::kModelSize - 1);
  const fs::path folder = sidecar::model_path().parent_path();
  // Only "old.gguf" counts as a superseded model. The extension is compared with its case, so
  // "Old.GGUF" stays, and ".gguf" is a bare name without an extension to the filesystem library.
  for (const char* name : {"old.gguf", "Old.GGUF", ".gguf", "notes.txt"}) write_file(folder / name, "x");
  // An interrupted download of the model is resumed, not removed.
  write_file(folder / "Qwen3-4B-Instruct-2507-Q4_K_M.part", "t");
  testing::LogCapture logs;
  core::Result<bool> r = download_llm_model(h.sidecar, h.context, h.plan, {});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(logs.contains(
      "LLM model on disk is 2497281119 bytes, expected 2497281120 \xE2\x80\x94 re-downloading"));
  EXPECT_TRUE(logs.contains("removing superseded LLM model " + core::path_text(folder / "old.gguf")));
  EXPECT_FALSE(fs::exists(folder / "old.gguf"));
  for (const char* kept : {"Old.GGUF", ".gguf", "notes.txt"}) EXPECT_TRUE(fs::exists(folder / kept)) << kept;
  EXPECT_EQ(read_file(sidecar::model_path()), "tiny model");
  ASSERT_EQ(h.host.server.requests().size(), 1u);
  EXPECT_EQ(h.host.server.requests()[0].target, "/model.gguf");
  // The planted .part holds "t", the first byte of "tiny model", so the request starts at offset 1
  // and the remaining nine bytes complete the file.
  EXPECT_EQ(h.host.server.requests()[0].header("range"), "bytes=1-");
}

TEST(LlmInstall, ExtractionFailureKeepsTheArchive) {
  InstallHome h;
  const std::string bad = testing::make_zip({{"../llama-server", "x", testing::ZipEntry::Kind::File}});
  h.host.files["/release/llama.zip"] = bad;
  // The pin is moved to the bad archive so that it passes verification and the failure comes from
  // extraction.
  h.plan.server.sha256 = core::sha256_hex(bad);
  bool rebuilt = false;
  core::Result<bool> r = download_llm_model(h.sidecar, h.context, h.plan, [&] { rebuilt = true; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "refusing path-traversal entry in archive: ../llama-server");
  EXPECT_TRUE(fs::exists(llm_server_archive_path()));
  EXPECT_FALSE(rebuilt);
}

TEST(LlmInstall, OneInstallationAtATimeAndRemovalWaits) {
  InstallHome h;
  // The archive trickles in, one byte every 20 ms, until the test cancels the download.
  std::promise<void> started;
  // A promise can be fulfilled once; a second request to this server would otherwise throw from
  // set_value inside the handler.
  std::once_flag once;
  FakeHttpServer slow([&](const HttpRequest&, HttpConnection& c) {
    std::call_once(once, [&] { started.set_value(); });
    // The header announces 100000 bytes but at most 5000 are sent, so this download can't
    // complete. The loop ends early when a send fails, which happens once the cancelled client has
    // closed the connection.
    if (!c.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n")) return;
    for (int i = 0; i < 5000 && c.send("z"); ++i) std::this_thread::sleep_for(20ms);
  });
  h.plan.server.url = slow.url("/release/llama.zip");
  std::future<core::Result<bool>> first =
      std::async(std::launch::async, [&] { return download_llm_model(h.sidecar, h.context, h.plan, {}); });
  // Once the request has arrived, the first installation is surely under way. Launching it with
  // std::launch::async matters here: a deferred task would not start before get(), and this wait
  // would never end.
  started.get_future().wait();

  catalogue::DownloadContext other{nullptr, core::CancelFlag()};
  core::Result<bool> second = download_llm_model(h.sidecar, other, h.plan, {});
  ASSERT_TRUE(second);
  // False without an error means that another installation is running. The call returns at once
  // and needs no event sink, hence the null one in its context.
  EXPECT_FALSE(*second);

  std::atomic<bool> removed{false};
  // The removal blocks until the installation ends, so it needs a thread of its own; on this one
  // it would keep the cancel below from ever being reached.
  std::thread removal([&] {
    EXPECT_TRUE(delete_llm_model(h.sidecar, {}));
    removed = true;
  });
  // Gives the removal time to reach its wait, so that the flag checked next would have been set if
  // it did not wait.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(removed);  // waits for the installation
  h.context.cancel.cancel();
  core::Result<bool> outcome = first.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().to_string(), "download cancelled");
  removal.join();
  EXPECT_TRUE(removed);
}

TEST(LlmRemoval, RemovesRuntimeModelAndLeftOvers) {
  TempDir dir;
  ScopedEnv home("MURMELO_HOME", dir.path().string());
  EXPECT_TRUE(delete_llm_files());  // nothing installed

  write_file(sidecar::server_program(), "p");
  write_file(sidecar::model_path(), "m");
  write_file(llm_extraction_dir() / "x", "x");
  write_file(llm_server_archive_path(), "zip");
  testing::LogCapture logs;
  sidecar::LlamaSidecar sidecar;
  bool rebuilt = false;
  ASSERT_TRUE(delete_llm_model(sidecar, [&] { rebuilt = true; }));
  EXPECT_TRUE(rebuilt);
  EXPECT_TRUE(logs.contains("deleted LLM sidecar artifacts"));
  EXPECT_FALSE(fs::exists(sidecar::runtime_dir()));
  EXPECT_FALSE(fs::exists(sidecar::model_path()));
  EXPECT_FALSE(fs::exists(llm_extraction_dir()));
  EXPECT_TRUE(fs::exists(llm_server_archive_path()));  // the archive is not the removal's

  // A file where the runtime folder would be is left alone.
  write_file(sidecar::runtime_dir(), "file");
  // The first removal took the runtime folder away, which is what lets a plain file take its name.
  // Meeting that file is not an error: the call succeeds and the file stays.
  EXPECT_TRUE(delete_llm_files());
  EXPECT_TRUE(fs::exists(sidecar::runtime_dir()));
}

}  // namespace
}  // namespace murmelo::llm
