/*
 * Turns escaped exceptions into text and hands them to one process-wide hook. The registry's mutex
 * guards only the hook pointer: reporting copies the pointer under the lock and calls the hook
 * after releasing it, so a hook may itself install or take one without deadlocking. With no hook
 * installed, the report goes to standard error.
 */
#include "core/panic.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "core/thread.h"

namespace murmelo::core {
namespace {

void default_report(const PanicInfo& info) {
  const std::string text =
      fmt::format("murmelo: panic on thread {}: {}\n", current_thread_name().value_or("<unnamed>"),
                  info.payload.value_or(kNonStringPanicPayload));
  std::fputs(text.c_str(), stderr);
}

struct HookRegistry {
  std::mutex mutex;
  // Shared so a report can run outside the lock while another thread swaps the hook.
  std::shared_ptr<const PanicHook> hook;
};

// Never destroyed: threads that outlive static destruction at exit may still report.
HookRegistry& registry() {
  static auto* registry = new HookRegistry;
  return *registry;
}

}  // namespace

std::optional<std::string> panic_payload(const std::exception_ptr& error) {
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    // A thrown null pointer leaves this handler without a string and falls through to nullopt.
    if (s != nullptr) return std::string(s);
  } catch (...) {
  }
  return std::nullopt;
}

void set_panic_hook(PanicHook hook) {
  auto installed = hook ? std::make_shared<const PanicHook>(std::move(hook)) : nullptr;
  std::lock_guard lock(registry().mutex);
  registry().hook = std::move(installed);
}

// Returns a copy, since a report on another thread may still share the taken hook. Until a new
// hook is set, reports use the default.
PanicHook take_panic_hook() {
  std::shared_ptr<const PanicHook> taken;
  {
    std::lock_guard lock(registry().mutex);
    taken.swap(registry().hook);
  }
  if (!taken) return default_report;
  return *taken;
}

void report_panic(const PanicInfo& info) noexcept {
  std::shared_ptr<const PanicHook> hook;
  {
    std::lock_guard lock(registry().mutex);
    hook = registry().hook;
  }
  if (hook) {
    (*hook)(info);
  } else {
    default_report(info);
  }
}

}  // namespace murmelo::core
