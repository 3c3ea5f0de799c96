// A minisign key pair for tests, with public keys and signatures in minisign's own file formats,
// Base64-wrapped as the configuration and release entries carry them.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <string_view>

namespace murmelo::testing {

inline std::string b64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts the terminating NUL that libsodium writes: 3 bytes give 5 here, cut
  // to 4 characters.
  out.resize(out.size() - 1);
  return out;
}

class MinisignSigner {
 public:
  // The key id is `id` eight times but the key pair is random, so two signers with the same `id`
  // share an id and not a key.
  explicit MinisignSigner(char id) : key_id_(8, id) {
    // Must come before the key generation; a repeated call returns 1, which passes too.
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk_, sk_);
  }

  std::string public_key() const {
    // 2 + 8 + 32 raw bytes, so 56 Base64 characters; the tag is "Ed" whichever kind of signature
    // follows.
    const std::string key = "Ed" + key_id_ + std::string(reinterpret_cast<const char*>(pk_), sizeof pk_);
    return b64("untrusted comment: minisign public key\n" + b64(key) + "\n");
  }

  // `prehashed` signs the BLAKE2b-512 of the data, as minisign does by default.
  std::string signature(std::string_view data, bool prehashed,
                        std::string comment = "timestamp:1\tfile:murmelo") const {
    std::string message(data);
    if (prehashed) {
      // The maximum is 64 bytes, the 512 bits needed; libsodium's default size is 32.
      unsigned char digest[crypto_generichash_BYTES_MAX];
      crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()),
                         data.size(), nullptr, 0);
      message.assign(reinterpret_cast<const char*>(digest), sizeof digest);
    }
    const std::string sig = sign(message);
    const std::string line = b64((prehashed ? "ED" : "Ed") + key_id_ + sig);
    // Covers the raw signature and the comment text without its "trusted comment: " label, so a
    // change to either breaks it.
    const std::string global = sign(sig + comment);
    return b64("untrusted comment: signature\n" + line + "\ntrusted comment: " + comment + "\n" +
               b64(global) + "\n");
  }

 private:
  // Gives the 64 signature bytes alone, without the message; they may include NULs.
  std::string sign(std::string_view message) const {
    std::string sig(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk_);
    return sig;
  }

  std::string key_id_;
  unsigned char pk_[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk_[crypto_sign_SECRETKEYBYTES];
};

}  // namespace murmelo::testing
