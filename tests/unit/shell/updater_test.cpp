/*
 * Drives the updater's checks with keys, signatures and release entries made up inside the tests.
 * A signature goes through verify_minisign, which hands back its signed comment;
 * check_signed_release then holds that comment against the parsed release entry and the running
 * version. Most refusals are compared by their exact text, so a changed message, or two checks
 * that trade places, shows up here as a failure.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include <nlohmann/json.hpp>

#include "core/pool.h"
#include "minisign_signer.h"
#include "shell/app_config.h"
#include "shell/updater.h"

namespace murmelo::shell {
namespace {

using Signer = testing::MinisignSigner;
using testing::b64;

// The refusals are told apart by cause: changed bytes, a key with another id, a key with the same
// id but other key material, text that is not Base64, and a comment edited after signing.
TEST(Updater, SignaturesVerifyOnlyForTheKeyAndTheBytes) {
  const Signer signer('a');
  const std::string package = "#!/bin/sh\necho new build\n";
  // The signer's last argument selects between two forms of signature, and both have to verify
  // over the same bytes.
  EXPECT_TRUE(verify_minisign(signer.public_key(), signer.signature(package, false), package));
  EXPECT_TRUE(verify_minisign(signer.public_key(), signer.signature(package, true), package));

  // One added space is enough to break the signature, while the key still matches, so the message
  // is about the signature and not about the key.
  EXPECT_EQ(verify_minisign(signer.public_key(), signer.signature(package, true), package + " ")
                .error()
                .to_string(),
            "the update's signature does not verify");
  const Signer other('b');
  EXPECT_EQ(
      verify_minisign(signer.public_key(), other.signature(package, false), package).error().to_string(),
      "the update was signed with another key");
  // Built from the same letter as the first signer, this one passes the key id comparison but has
  // a key pair of its own. The refusal therefore comes from the signature check itself, not from
  // the "another key" check that stopped signer 'b'.
  Signer same_id_other_key('a');
  EXPECT_EQ(verify_minisign(signer.public_key(), same_id_other_key.signature(package, false), package)
                .error()
                .to_string(),
            "the update's signature does not verify");
  EXPECT_EQ(verify_minisign(signer.public_key(), "!!not base64!!", package).error().to_string(),
            "not valid Base64");

  // A trusted comment changed after signing.
  std::string sig_file = signer.signature(package, false);
  // The signature file is Base64 around plain text, so it has to be decoded, edited and encoded
  // again. Otherwise the edit would be refused as bad Base64 before the comment is looked at.
  unsigned char raw[1024];
  size_t len = 0;
  sodium_base642bin(raw, sizeof raw, sig_file.data(), sig_file.size(), nullptr, &len, nullptr,
                    sodium_base64_VARIANT_ORIGINAL);
  std::string text(reinterpret_cast<char*>(raw), len);
  // Eleven is the length of "timestamp:1". The package and its own signature stay untouched, so
  // what fails is the second signature, the one that covers the comment. If the signer's default
  // comment lost this text, find would return npos and replace would throw.
  text.replace(text.find("timestamp:1"), 11, "timestamp:2");
  EXPECT_EQ(verify_minisign(signer.public_key(), b64(text), package).error().to_string(),
            "the signature's trusted comment does not verify");
}

TEST(Updater, BuiltInPlaceholderKeyVerifiesNothing) {
  auto config = generate_context();
  // The config is dereferenced below, so a failed load has to stop the test here.
  ASSERT_TRUE(config);
  const Signer signer('0');
  EXPECT_FALSE(verify_minisign(config->updater.pubkey, signer.signature("x", false), "x"));
}

TEST(Updater, NewerVersions) {
  struct Case {
    const char* offered;
    bool newer;
  };
  // Parts compare as numbers: 0.10.0 is newer than 0.4.1 because 10 > 4, although "1" sorts before
  // "4" as text. A pre-release ranks below its release, so 0.4.1-beta is older than 0.4.1, and
  // build data after "+" does not count.
  for (const Case& c : {Case{"0.4.2", true}, Case{"0.4.1", false}, Case{"0.4.0", false}, Case{"0.10.0", true},
                        Case{"1.0.0-rc.1", true}, Case{"0.4.1-beta", false}, Case{"0.4.1+build.7", false}}) {
    auto r = is_newer_version(c.offered, "0.4.1");
    ASSERT_TRUE(r) << c.offered;
    EXPECT_EQ(*r, c.newer) << c.offered;
  }
  EXPECT_TRUE(*is_newer_version("1.0.0", "1.0.0-rc.2"));
  // Numeric pre-release parts also compare as numbers, 10 above 2, while words compare
  // alphabetically, "rc" above "alpha".
  EXPECT_TRUE(*is_newer_version("1.0.0-rc.10", "1.0.0-rc.2"));
  EXPECT_TRUE(*is_newer_version("1.0.0-rc.1", "1.0.0-alpha"));
  // Tests the result itself, not the value in it: a leading "v" is an error, which differs from an
  // answer of "not newer".
  EXPECT_FALSE(is_newer_version("v0.5", "0.4.1"));
}

TEST(Updater, ReleaseEntries) {
  const nlohmann::json per_target = {
      {"version", "0.4.2"},
      {"notes", "Faster start\nand more"},
      {"pub_date", "2026-03-01T09:15:02Z"},
      {"platforms", {{"linux-x86_64", {{"url", "https://example.invalid/murmelo"}, {"signature", "c2ln"}}}}}};
  auto entry = parse_release_entry(per_target, "linux-x86_64");
  ASSERT_TRUE(entry) << entry.error().to_string();
  EXPECT_EQ(entry->url, "https://example.invalid/murmelo");
  EXPECT_EQ(entry->notes, "Faster start\nand more");
  EXPECT_EQ(parse_release_entry(per_target, "windows-x86_64").error().to_string(),
            "the release entry offers nothing for windows-x86_64");

  // The flat form carries url and signature at the top level instead of under a platform name. It
  // has neither notes nor pub_date, which shows that both may be left out.
  const nlohmann::json single = {{"version", "0.4.2"}, {"url", "https://e.invalid/p"}, {"signature", "c2ln"}};
  EXPECT_TRUE(parse_release_entry(single, "linux-x86_64"));

  nlohmann::json bad_date = single;
  // A missing pub_date is accepted, but one that is present has to be a valid time.
  bad_date["pub_date"] = "yesterday";
  EXPECT_EQ(parse_release_entry(bad_date, "linux-x86_64").error().to_string(),
            "the release entry's `pub_date` is not an RFC 3339 time");
  nlohmann::json no_sig = single;
  no_sig.erase("signature");
  EXPECT_EQ(parse_release_entry(no_sig, "linux-x86_64").error().to_string(),
            "the release entry has no `signature`");
}

// The name to match is the last path segment of the URL without its query, so "?token=1" is
// dropped and murmelo-0.4.2 remains. Fields in the comment may be split by tabs or spaces and
// stand in any order.
TEST(Updater, TheSignatureMustNameANewerOfferedReleaseAndItsFile) {
  nlohmann::json raw = {{"version", "0.4.2"},
                        {"url", "https://updates.invalid/releases/murmelo-0.4.2?token=1"},
                        {"signature", "c2ln"}};
  const ReleaseEntry offered = parse_release_entry(raw, "linux-x86_64").value();
  struct Case {
    const char* comment;
    const char* running;
    const char* error;  // empty: accepted
  } cases[] = {
      {"timestamp:1\tfile:murmelo-0.4.2\tversion:0.4.2", "0.4.1", ""},
      {"version:0.4.2 file:murmelo-0.4.2", "0.4.1", ""},
      {"timestamp:1\tfile:murmelo-0.4.2", "0.4.1",
       "the update's signature does not name its version and file"},
      {"timestamp:1\tversion:0.4.2", "0.4.1", "the update's signature does not name its version and file"},
      {"file:murmelo-0.3.0\tversion:0.4.2", "0.4.1",
       "the update's signature is for murmelo-0.3.0, not murmelo-0.4.2"},
      {"file:murmelo-0.4.2\tversion:0.3.0", "0.4.1",
       "the update's signature is for version 0.3.0, not the offered 0.4.2"},
      {"file:murmelo-0.4.2\tversion:0.4.2", "0.4.2",
       "the update's signed version 0.4.2 is not newer than the running 0.4.2"},
      {"file:murmelo-0.4.2\tversion:0.4.2", "0.5.0",
       "the update's signed version 0.4.2 is not newer than the running 0.5.0"},
  };
  // The case signed for 0.3.0 is also older than the running 0.4.1, yet its message is about the
  // offered version: the match with the offer is checked before the comparison with the running
  // program.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comment);
    const core::Status s = check_signed_release(c.comment, offered, c.running);
    EXPECT_EQ(s ? "" : s.error().to_string(), c.error);
  }
  // The comment handed back is the verified one.
  const Signer signer('a');
  // The comment's file and version have nothing to do with the package "x". verify_minisign does
  // not judge them; it returns the text unchanged, tab included, for check_signed_release to
  // judge.
  const auto comment =
      verify_minisign(signer.public_key(), signer.signature("x", true, "file:f\tversion:1.0.0"), "x");
  ASSERT_TRUE(comment);
  EXPECT_EQ(*comment, "file:f\tversion:1.0.0");
}

// The scheme is refused with a message that names the address, which is how a wrong entry in the
// endpoint list can be found.
TEST(Updater, OnlyHttpsEndpoints) {
  UpdaterConfig config;
  config.endpoints = {"http://updates.invalid/latest.json"};
  config.target = "linux-x86_64";
  core::BlockingPool pool;
  auto r = check_for_update(config, "0.4.1", std::chrono::milliseconds(100), pool);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "the updater only uses https addresses: http://updates.invalid/latest.json");
}

}  // namespace
}  // namespace murmelo::shell
