/*
 * Computes SHA-256 through OpenSSL's EVP interface and renders the digest as lower-case hex. The
 * constructor initialises the context, update feeds it and finish_hex closes it, in that order. A
 * failing OpenSSL call ends the process through digest_fault, so callers have no error to handle.
 */
#include "core/sha256.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

namespace murmelo::core {
namespace {

[[noreturn]] void digest_fault(const char* what) {
  std::fprintf(stderr, "fatal: SHA-256 %s failed\n", what);
  // _Exit does not flush stdio buffers, so pending stdout text is written out first; stderr is
  // unbuffered.
  std::fflush(stdout);
  std::_Exit(101);
}

}  // namespace

struct Sha256::Impl {
  struct CtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, CtxDeleter> ctx{EVP_MD_CTX_new()};
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx.get(), EVP_sha256(), nullptr) != 1) digest_fault("init");
}

Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  if (bytes.empty()) return;
  if (EVP_DigestUpdate(impl_->ctx.get(), bytes.data(), bytes.size()) != 1) digest_fault("update");
}

std::string Sha256::finish_hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(impl_->ctx.get(), digest, &length) != 1) digest_fault("finish");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(static_cast<size_t>(length) * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High nibble first: byte 0xA7 becomes "a7".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0F];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 digest;
  digest.update(bytes);
  return digest.finish_hex();
}

}  // namespace murmelo::core
