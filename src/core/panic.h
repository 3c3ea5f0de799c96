// Failures that escape a task or a thread ("panics"): the text they carry and the process-wide hook that
// reports them on the failing thread.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace murmelo::core {

// What a report says of a failure that carried no text.
inline constexpr char kNonStringPanicPayload[] = "non-string panic payload";

struct PanicInfo {
  // The text the failure carried: what() of a std::exception or a thrown string; nullopt for anything else.
  std::optional<std::string> payload;
};

using PanicHook = std::function<void(const PanicInfo&)>;

// The text of a caught exception, as `PanicInfo::payload` holds it.
std::optional<std::string> panic_payload(const std::exception_ptr& error);

// Installs `hook` for every thread; an empty hook restores the default report.
void set_panic_hook(PanicHook hook);
// Removes the installed hook and returns it (the default report when none was installed), so a new hook
// can wrap it.
PanicHook take_panic_hook();

// Calls the installed hook on the current thread. Called where a failure is caught at a task or thread
// boundary; the default report writes the thread's name and the payload to standard error.
void report_panic(const PanicInfo& info) noexcept;

// Runs `body` where a C library called us (a sound server, transfer or database callback): an exception
// must not unwind through the library's frames, so one that escapes `body` is reported through the panic
// hook here. Returns what was reported, nothing when `body` completed.
template <class F>
std::optional<PanicInfo> run_guarded(F&& body) noexcept {
  try {
    std::forward<F>(body)();
    return std::nullopt;
  } catch (...) {
    PanicInfo info{panic_payload(std::current_exception())};
    report_panic(info);
    return info;
  }
}

}  // namespace murmelo::core
