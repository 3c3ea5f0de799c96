// Incremental SHA-256 for verifying downloads as they stream in.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace murmelo::core {

class Sha256 {
 public:
  // Starts from the standard initial value. A digest context that OpenSSL cannot provide is an internal
  // fault: the process ends with exit code 101.
  Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  void update(std::string_view bytes);
  // The digest of everything added so far as 64 lower-case hex digits. Call once; the context is spent.
  std::string finish_hex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The SHA-256 of `bytes` as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace murmelo::core
