/*
 * Prepares the process before the application proper runs, by routing failures to the log and
 * locating the speech library. An escaped exception reaches the terminate handler, which reports
 * it through the panic hook, where it is logged before the previous hook sees it.
 */
#include "app/process_start.h"

#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "core/console_entry.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/thread.h"

namespace murmelo::app {
namespace {

constexpr char kLibTarget[] = "murmelo_lib";

[[noreturn]] void on_terminate() {
  // Null when std::terminate was called with no exception in flight, for example by destroying a
  // joinable std::thread.
  const std::exception_ptr current = std::current_exception();
  std::optional<std::string> payload =
      current ? core::panic_payload(current)
              : std::optional<std::string>("terminate called without an active exception");
  core::report_panic(core::PanicInfo{std::move(payload)});
  // Flushed by hand because _exit runs no atexit handlers or static destructors that could do it.
  core::log::flush();
  ::_exit(core::kExitInternalFault);
}

}  // namespace

void log_panic(const core::PanicInfo& info) {
  const std::string thread = core::current_thread_name().value_or("<unnamed>");
  core::log::error(kLibTarget, "PANIC: " + info.payload.value_or("non-string panic payload"),
                   {{"thread", thread}, {"location", "unknown"}});
}

void install_panic_hook() {
  // Each call wraps the hook then in place, so a second call would log every failure twice.
  core::PanicHook previous = core::take_panic_hook();
  core::set_panic_hook([previous = std::move(previous)](const core::PanicInfo& info) {
    log_panic(info);
    if (previous) previous(info);
  });
  std::set_terminate(on_terminate);
}

std::string start_line(const std::string& product, const std::string& version) {
  return fmt::format("{} v{} starting", product, version);
}

std::filesystem::path executable_folder() {
  // The error_code overload turns an unreadable link into an empty path instead of an exception.
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path();
}

// Changes the process environment, so it belongs before the start of other threads that may read
// it.
void locate_onnxruntime(const std::filesystem::path& exe_folder) {
  // An existing value wins even if it is empty, since null alone means unset.
  if (std::getenv(kOrtEnvVar) != nullptr) {
    core::log::info(kLibTarget, "ORT_DYLIB_PATH already set — leaving it as-is");
    return;
  }
  if (exe_folder.empty()) {
    core::log::warn(kLibTarget,
                    fmt::format("could not resolve current exe path to locate {}", kOrtLibraryName));
    return;
  }
  for (const std::filesystem::path& candidate :
       {exe_folder / kOrtLibraryName, exe_folder / "resources" / kOrtLibraryName}) {
    std::error_code ec;
    if (std::filesystem::symlink_status(candidate, ec).type() != std::filesystem::file_type::not_found &&
        !ec) {
      ::setenv(kOrtEnvVar, candidate.c_str(), 1);
      core::log::info(kLibTarget, "ORT_DYLIB_PATH -> " + core::path_text(candidate));
      return;
    }
  }
  core::log::warn(kLibTarget,
                  fmt::format("{} not found next to {} — TTS will be unavailable until it is present",
                              kOrtLibraryName, core::path_text(exe_folder)));
}

}  // namespace murmelo::app
