// The command dispatcher: the one door from the web UI into the back end. A call names a command and
// carries one JSON object of camelCase arguments; it is answered exactly once with a JSON value or one
// error text. Sync commands run inside `dispatch` on the caller's (main) thread; async ones become
// detached tasks on the task pool.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "commands/app_state.h"
#include "commands/command_host.h"
#include "core/error.h"

namespace murmelo::commands {

// A command's answer: the JSON result, or the error text the page's promise rejects with.
using Answer = core::Result<nlohmann::ordered_json>;
using Respond = std::function<void(Answer)>;

// The answer of an operation that gives nothing back: null, or its error text.
inline Answer status_answer(const core::Status& s) {
  if (!s) return s.error();
  return nlohmann::ordered_json(nullptr);
}

// Moves a result's value into `out`; a failure goes to `respond` instead, as the command's answer.
template <class T>
bool take(core::Result<T> r, T& out, Respond& respond) {
  if (!r) {
    respond(std::move(r).error());
    return false;
  }
  out = std::move(r).value();
  return true;
}

// What the dispatcher's commands work with: shared with async work, which may outlive the dispatcher.
struct DispatchShared;

struct Invocation {
  std::string name;
  nlohmann::json args;       // the argument object; anything else counts as no arguments
  std::string window_label;  // the calling window, known natively
};

class Dispatcher {
 public:
  // `state` may be empty only in tests of the "state not managed" answer.
  Dispatcher(std::shared_ptr<AppState> state, CommandHost& host, ServiceHooks hooks = {});
  // Work still queued or running keeps what it uses; from now on it reaches the host no more.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // True when `invocation` names a command: it has then been answered (sync) or handed to a task that
  // will answer (async). False leaves `respond` uncalled; the shell answers "Command {name} not found".
  bool dispatch(Invocation invocation, Respond respond);

 private:
  std::shared_ptr<DispatchShared> shared_;
};

// Whether `name` is a command of the table (the check the pages' command names are held to).
bool is_command(std::string_view name);

// The shell's own answer for a name no command takes.
std::string command_not_found(std::string_view name);

}  // namespace murmelo::commands
