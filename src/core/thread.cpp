#include "core/thread.h"

#include <pthread.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "core/utf8.h"

namespace murmelo::core {
namespace {

thread_local std::optional<std::string> t_name;

// Linux keeps 15 bytes of a thread's name; cut at a character boundary so the kernel's copy stays UTF-8.
std::string os_thread_name(std::string_view name) { return std::string(utf8::cut(name, 15)); }

}  // namespace

std::optional<std::string> current_thread_name() {
  if (t_name) return t_name;
  if (gettid() == getpid()) return std::string("main");
  return std::nullopt;
}

namespace detail {

void enter_named_thread(const std::string& name) {
  t_name = name;
  pthread_setname_np(pthread_self(), os_thread_name(name).c_str());
}

}  // namespace detail

void NamedThread::join() {
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void keep_for_process(NamedThread thread) {
  static std::mutex mutex;
  static auto* threads = new std::vector<NamedThread>();
  std::lock_guard lock(mutex);
  threads->push_back(std::move(thread));
}

}  // namespace murmelo::core
