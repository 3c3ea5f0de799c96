#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include <nlohmann/json.hpp>

#include "shell/app_config.h"
#include "shell/updater.h"

namespace murmelo::shell {
namespace {

std::string b64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

std::string sign(std::string_view message, const unsigned char* sk) {
  std::string sig(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
  return sig;
}

// A minisign key pair and signatures in the files' own formats, Base64-wrapped as releases carry them.
struct Signer {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  std::string key_id;

  explicit Signer(char id) : key_id(8, id) {
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk, sk);
  }

  std::string public_key() const {
    const std::string key = "Ed" + key_id + std::string(reinterpret_cast<const char*>(pk), sizeof pk);
    return b64("untrusted comment: minisign public key\n" + b64(key) + "\n");
  }

  std::string signature(std::string_view data, bool prehashed, std::string comment = "timestamp:1\tfile:murmelo") const {
    std::string message(data);
    if (prehashed) {
      unsigned char digest[crypto_generichash_BYTES_MAX];
      crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
      message.assign(reinterpret_cast<const char*>(digest), sizeof digest);
    }
    const std::string sig = sign(message, sk);
    const std::string line = b64((prehashed ? "ED" : "Ed") + key_id + sig);
    const std::string global = sign(sig + comment, sk);
    return b64("untrusted comment: signature\n" + line + "\ntrusted comment: " + comment + "\n" + b64(global) + "\n");
  }
};

TEST(Updater, SignaturesVerifyOnlyForTheKeyAndTheBytes) {
  const Signer signer('a');
  const std::string package = "#!/bin/sh\necho new build\n";
  EXPECT_TRUE(verify_minisign(signer.public_key(), signer.signature(package, false), package));
  EXPECT_TRUE(verify_minisign(signer.public_key(), signer.signature(package, true), package));

  EXPECT_EQ(verify_minisign(signer.public_key(), signer.signature(package, true), package + " ").error().to_string(),
            "the update's signature does not verify");
  const Signer other('b');
  EXPECT_EQ(verify_minisign(signer.public_key(), other.signature(package, false), package).error().to_string(),
            "the update was signed with another key");
  Signer same_id_other_key('a');
  EXPECT_EQ(verify_minisign(signer.public_key(), same_id_other_key.signature(package, false), package).error().to_string(),
            "the update's signature does not verify");
  EXPECT_EQ(verify_minisign(signer.public_key(), "!!not base64!!", package).error().to_string(), "not valid Base64");

  // A trusted comment changed after signing.
  std::string sig_file = signer.signature(package, false);
  unsigned char raw[1024];
  size_t len = 0;
  sodium_base642bin(raw, sizeof raw, sig_file.data(), sig_file.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL);
  std::string text(reinterpret_cast<char*>(raw), len);
  text.replace(text.find("timestamp:1"), 11, "timestamp:2");
  EXPECT_EQ(verify_minisign(signer.public_key(), b64(text), package).error().to_string(),
            "the signature's trusted comment does not verify");
}

TEST(Updater, BuiltInPlaceholderKeyVerifiesNothing) {
  auto config = generate_context();
  ASSERT_TRUE(config);
  const Signer signer('0');
  EXPECT_FALSE(verify_minisign(config->updater.pubkey, signer.signature("x", false), "x"));
}

TEST(Updater, NewerVersions) {
  struct Case {
    const char* offered;
    bool newer;
  };
  for (const Case& c : {Case{"0.4.2", true}, Case{"0.4.1", false}, Case{"0.4.0", false}, Case{"0.10.0", true},
                        Case{"1.0.0-rc.1", true}, Case{"0.4.1-beta", false}, Case{"0.4.1+build.7", false}}) {
    auto r = is_newer_version(c.offered, "0.4.1");
    ASSERT_TRUE(r) << c.offered;
    EXPECT_EQ(*r, c.newer) << c.offered;
  }
  EXPECT_TRUE(*is_newer_version("1.0.0", "1.0.0-rc.2"));
  EXPECT_TRUE(*is_newer_version("1.0.0-rc.10", "1.0.0-rc.2"));
  EXPECT_TRUE(*is_newer_version("1.0.0-rc.1", "1.0.0-alpha"));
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

  const nlohmann::json single = {{"version", "0.4.2"}, {"url", "https://e.invalid/p"}, {"signature", "c2ln"}};
  EXPECT_TRUE(parse_release_entry(single, "linux-x86_64"));

  nlohmann::json bad_date = single;
  bad_date["pub_date"] = "yesterday";
  EXPECT_EQ(parse_release_entry(bad_date, "linux-x86_64").error().to_string(),
            "the release entry's `pub_date` is not an RFC 3339 time");
  nlohmann::json no_sig = single;
  no_sig.erase("signature");
  EXPECT_EQ(parse_release_entry(no_sig, "linux-x86_64").error().to_string(), "the release entry has no `signature`");
}

TEST(Updater, OnlyHttpsEndpoints) {
  UpdaterConfig config;
  config.endpoints = {"http://updates.invalid/latest.json"};
  config.target = "linux-x86_64";
  auto r = check_for_update(config, "0.4.1", std::chrono::milliseconds(100));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "the updater only uses https addresses: http://updates.invalid/latest.json");
}

}  // namespace
}  // namespace murmelo::shell
