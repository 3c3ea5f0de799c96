#include "core/error.h"

#include <cstring>

#include <fmt/format.h>

namespace murmelo::core {

Error Error::from_os(int code) {
  char buf[256] = {};
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = strerror_r(code, buf, sizeof buf);
  Error e(fmt::format("{} (os error {})", text, code));
  e.os_code_ = code;
  return e;
}

std::string Error::to_string() const {
  std::string out = chain_.front();
  for (size_t i = 1; i < chain_.size(); ++i) {
    out += ": ";
    out += chain_[i];
  }
  return out;
}

}  // namespace murmelo::core
