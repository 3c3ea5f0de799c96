// Errors as values: a chain of messages, outermost first, and Result<T> holding a value or an Error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace murmelo::core {

// The nature of a failure, for the few callers that act on it rather than show it; most errors have none.
// It belongs to the failure itself, so context added on the way out keeps it.
enum class ErrorKind : uint8_t {
  Unclassified = 0,
  ClipboardWrite,  // the clipboard refused new contents
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Unclassified) : kind_(kind) {
    chain_.push_back(std::move(message));
  }

  // The error of a failed system call as the system words it: "No space left on device (os error 28)".
  static Error from_os(int code);

  // Puts `outer` in front: the result reads "outer: <this chain>".
  Error context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }
  Error context(std::string outer) const& { return Error(*this).context(std::move(outer)); }

  // The outermost message.
  const std::string& message() const { return chain_.front(); }
  // Every message, outermost first; never empty.
  const std::vector<std::string>& chain() const { return chain_; }
  // The whole chain joined with ": ".
  std::string to_string() const;

  // The operating-system error code this chain ends in, 0 when it did not come from the system.
  int os_code() const { return os_code_; }

  ErrorKind kind() const { return kind_; }
  // This error marked as a failure of `kind`.
  Error of_kind(ErrorKind kind) && {
    kind_ = kind;
    return std::move(*this);
  }

  bool operator==(const Error&) const = default;

 private:
  std::vector<std::string> chain_;
  int os_code_ = 0;
  ErrorKind kind_ = ErrorKind::Unclassified;
};

template <class T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::remove_cvref_t<T>, Error>, "Result<Error> is ambiguous");

 public:
  // Both convert implicitly, so that a function returns its value or its error as it is.
  // NOLINTNEXTLINE(google-explicit-constructor)
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  // NOLINTNEXTLINE(google-explicit-constructor)
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }

  const Error& error() const& { return *error_; }
  Error&& error() && { return std::move(*error_); }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace murmelo::core

// Evaluates a Result expression; on error returns the error (optionally wrapped in context) from the
// enclosing function.
#define MURMELO_CONCAT_INNER(a, b) a##b
#define MURMELO_CONCAT(a, b) MURMELO_CONCAT_INNER(a, b)

#define MURMELO_TRY_STATUS(expr)                                             \
  do {                                                                       \
    auto murmelo_try_result_ = (expr);                                       \
    if (!murmelo_try_result_) return std::move(murmelo_try_result_).error(); \
  } while (0)

// `lhs` may declare what it assigns ("Type name"), and `tmp` is a variable's name: neither can be put in
// parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define MURMELO_TRY_ASSIGN(lhs, expr) \
  MURMELO_TRY_ASSIGN_IMPL(MURMELO_CONCAT(murmelo_try_, __LINE__), lhs, expr)
#define MURMELO_TRY_ASSIGN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                            \
  if (!tmp) return std::move(tmp).error();      \
  lhs = std::move(tmp).value()
// NOLINTEND(bugprone-macro-parentheses)
