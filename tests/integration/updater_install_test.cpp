// The updater's download and install against a loopback HTTPS host: a signed newer package replaces the
// program; a package signed for an older release is refused whatever the entry offers; a redirect off
// https is never followed; a package without end is cut off at the ceiling and nothing is left behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "fakes/fake_http_server.h"
#include "minisign_signer.h"
#include "shell/updater.h"
#include "test_support.h"

namespace murmelo::shell {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

// The two builds differ in content, so reading the program file back tells which one, if either,
// was installed.
const std::string kNewBuild = "#!/bin/sh\necho 0.4.2\n";
const std::string kOldBuild = "#!/bin/sh\necho 0.3.0 with a known flaw\n";

// An HTTPS host on 127.0.0.1 with a certificate made for this run; the updater trusts only that.
class TlsHost {
 public:
  // Key and certificate must exist on disk before the server is built from their paths. The
  // address is also given as a subjectAltName because clients match an IP host against that entry.
  // The checks are EXPECT since ASSERT returns from the function, which a constructor does not
  // allow.
  TlsHost() {
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
        key().string() + "' -out '" + cert().string() + "' 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0);
    server_ = std::make_unique<httplib::SSLServer>(cert().c_str(), key().c_str());
    EXPECT_TRUE(server_->is_valid());
  }
  // Stopping makes the listening call return, so the join can finish; a host never started has no
  // thread to join.
  ~TlsHost() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  httplib::SSLServer& routes() { return *server_; }
  // Binding happens here rather than on the thread, so the port is known before any URL is built.
  // The loop then holds the caller until the server is running.
  void start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::yield();
  }
  // Valid only after start(); before it the port is still 0.
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  fs::path cert() const { return dir_.path() / "cert.pem"; }

 private:
  fs::path key() const { return dir_.path() / "key.pem"; }

  TempDir dir_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
};

class UpdaterInstall : public ::testing::Test {
 protected:
  UpdaterInstall() {
    // Answers any path with the very bytes the new build's signature covers, so following the
    // redirect would yield an installable package and the refusal cannot be mistaken for a bad
    // download.
    plain = std::make_unique<testing::FakeHttpServer>(
        [](const testing::HttpRequest&, testing::HttpConnection& c) {
          c.send(testing::http_response(200, "OK", kNewBuild));
        });
    host.routes().Get("/murmelo-0.4.2", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kNewBuild, "application/octet-stream");
    });
    host.routes().Get("/murmelo-0.3.0", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kOldBuild, "application/octet-stream");
    });
    host.routes().Get("/hop/murmelo-0.4.2", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(plain->url("/murmelo-0.4.2"));
    });
    host.routes().Get("/endless/murmelo-0.4.2", [](const httplib::Request&, httplib::Response& res) {
      // Chunked transfer announces no length, so the client can notice the excess only by counting
      // what arrives.
      res.set_chunked_content_provider("application/octet-stream",
                                       [](size_t offset, httplib::DataSink& sink) {
                                         const std::string piece(64 * 1024, 'z');
                                         // The bound is 64 MiB, far past the 1 MiB ceiling the
                                         // test sets: a client that ignores its ceiling ends with
                                         // a failed check instead of hanging.
                                         if (offset > (64u << 20))
                                           return false;  // bounded, should the client never stop
                                         return sink.write(piece.data(), piece.size());
                                       });
    });
    host.start();
    config.pubkey = signer.public_key();
    config.target = "linux-x86_64";
    config.ca_file = host.cert().string();
    testing::write_file(program, "#!/bin/sh\necho 0.4.1\n");
  }

  // The signed bytes and the signature's comment are chosen apart from the offered version and
  // path, which lets a test pair a valid signature with an entry that misstates it.
  ReleaseEntry offer(const std::string& version, const std::string& path, const std::string& signed_bytes,
                     const std::string& comment) {
    const nlohmann::json raw = {{"version", version},
                                {"url", host.url(path)},
                                {"signature", signer.signature(signed_bytes, true, comment)}};
    return parse_release_entry(raw, "linux-x86_64").value();
  }

  core::Status install(const ReleaseEntry& entry) {
    return download_and_install(config, entry, "0.4.1", program, {});
  }

  // Declared first because the environment override and both paths below are built from it, and it
  // must outlive them.
  TempDir home;
  testing::ScopedEnv env{"MURMELO_HOME", home.path().string()};
  testing::MinisignSigner signer{'k'};
  TlsHost host;
  std::unique_ptr<testing::FakeHttpServer> plain;
  UpdaterConfig config;
  fs::path program = home.path() / "murmelo";
  fs::path part = home.path() / "updates" / "murmelo-update.part";
};

TEST_F(UpdaterInstall, ASignedNewerPackageReplacesTheProgram) {
  const core::Status s =
      install(offer("0.4.2", "/murmelo-0.4.2", kNewBuild, "timestamp:1\tfile:murmelo-0.4.2\tversion:0.4.2"));
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(read_file(program), kNewBuild);
  struct stat st {};
  ASSERT_EQ(::stat(program.c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be executable, or the replaced program
  // could not be started.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(fs::exists(part));
}

TEST_F(UpdaterInstall, AnOlderSignedPackageIsNeverInstalled) {
  const std::string before = read_file(program);
  // A genuine signature of an old release, offered as the newest one.
  const core::Status s =
      install(offer("9.9.9", "/murmelo-0.3.0", kOldBuild, "timestamp:1\tfile:murmelo-0.3.0\tversion:0.3.0"));
  ASSERT_FALSE(s);
  // The offered 9.9.9 is above the running 0.4.1, so comparing the entry alone would let it
  // through; the version inside the signature decides.
  EXPECT_EQ(s.error().to_string(), "the update's signature is for version 0.3.0, not the offered 9.9.9");
  // A signature that names no version at all.
  const core::Status unnamed =
      install(offer("9.9.9", "/murmelo-0.3.0", kOldBuild, "timestamp:1\tfile:murmelo-0.3.0"));
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(read_file(program), before);
  EXPECT_FALSE(fs::exists(part));
}

TEST_F(UpdaterInstall, ARedirectOffHttpsIsRefused) {
  const core::Status s =
      install(offer("0.4.2", "/hop/murmelo-0.4.2", kNewBuild, "file:murmelo-0.4.2\tversion:0.4.2"));
  ASSERT_FALSE(s);
  // Only the start of the address is compared, as the port differs from run to run.
  EXPECT_THAT(s.error().to_string(),
              ::testing::HasSubstr("refusing a redirect from https to http://127.0.0.1:"));
  EXPECT_TRUE(plain->requests().empty()) << "nothing was asked of the plain-text host";
  EXPECT_FALSE(fs::exists(part));
}

TEST_F(UpdaterInstall, AnEndlessPackageStopsAtTheCeiling) {
  // 1 << 20 is 1048576 bytes, which 16 pieces of 65536 fill exactly; the 17th goes over.
  config.max_package_bytes = 1 << 20;
  const core::Status s =
      install(offer("0.4.2", "/endless/murmelo-0.4.2", kNewBuild, "file:murmelo-0.4.2\tversion:0.4.2"));
  ASSERT_FALSE(s);
  // The served bytes do not match the signature either, so the exact text shows that the size
  // limit ended the download.
  EXPECT_EQ(s.error().to_string(), "the update package is larger than 1048576 bytes");
  EXPECT_FALSE(fs::exists(part));
  EXPECT_EQ(read_file(program), "#!/bin/sh\necho 0.4.1\n");
}

}  // namespace
}  // namespace murmelo::shell
