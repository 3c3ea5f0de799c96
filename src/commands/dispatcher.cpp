/*
 * Finds the body for a command name and runs it so that the call is answered even when the body
 * throws. `dispatch` runs the body at once on the calling thread or moves the call into a task, as
 * the table's flag says; a name not in the table returns false with no answer sent. Both ways
 * build a `Context` over the shared record and go through `run_command`. A task holds that record
 * and may outlive the dispatcher, so the shell's host is reached through a link that the
 * destructor cuts.
 */
#include "commands/dispatcher.h"

#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "commands/args.h"
#include "commands/command_bodies.h"
#include "commands/history.h"
#include "commands/mic_test.h"
#include "commands/overlay_heartbeat.h"
#include "commands/settings_commands.h"
#include "core/log.h"
#include "core/panic.h"
#include "core/pool.h"
#include "platform/front_window.h"
#include "settings/data_dir.h"
#include "settings/settings_json.h"

namespace murmelo::commands {
namespace {

// Events sent once the dispatcher's host is gone: the windows they were for are gone with it.
class StoppedSink final : public core::EventSink {
 public:
  // An error and not a silent success, so a sender that checks the status learns that nobody
  // received the event.
  core::Status emit(std::string_view, const nlohmann::ordered_json&) override {
    return core::Error("the windows are closed");
  }
};

// Stands for the dispatcher's host in the commands' work: passes each call on while the dispatcher lives,
// and none once it is gone (a download or a settings save may end after the windows have closed).
class HostLink final : public CommandHost {
 public:
  explicit HostLink(CommandHost& host) : host_(&host) {}

  // Takes the mutex that is held during each forwarded call, so it waits for a call in progress,
  // and once it returns no further call reaches the host through this link. The mutex is not
  // recursive: a host method that came back into this link, or destroyed the dispatcher on the
  // same thread, would deadlock.
  void cut() {
    std::lock_guard lock(mutex_);
    host_ = nullptr;
  }
  void show_main() override {
    std::lock_guard lock(mutex_);
    // After the cut the call is dropped without a sign, as there is no status to return.
    if (host_ != nullptr) host_->show_main();
  }
  void exit_app(int code) override {
    std::lock_guard lock(mutex_);
    if (host_ != nullptr) host_->exit_app(code);
  }
  // The sink returned is shared with the caller, so the cut does not touch one fetched earlier;
  // only later calls get the stopped sink.
  std::shared_ptr<core::EventSink> event_sink() override {
    std::lock_guard lock(mutex_);
    if (host_ != nullptr) return host_->event_sink();
    return std::make_shared<StoppedSink>();
  }

 private:
  std::mutex mutex_;
  CommandHost* host_;
};

}  // namespace

// Owned jointly by the dispatcher and the tasks it has started. The link inside holds a mutex and
// cannot be copied or moved, so the record is built in place and passed around by shared pointer.
// The host is taken by reference and has to live until the dispatcher is destroyed.
struct DispatchShared {
  DispatchShared(std::shared_ptr<AppState> s, CommandHost& h, ServiceHooks k)
      : state(std::move(s)), host(h), hooks(std::move(k)) {}
  std::shared_ptr<AppState> state;
  HostLink host;
  ServiceHooks hooks;
};

namespace {

using nlohmann::ordered_json;

// One call's view of what its command works with.
struct Context {
  // Stores references only, so it must not outlive the shared pointer and the label it was built
  // from. Work that runs later copies `shared`, and the label separately, since that belongs to
  // the invocation.
  Context(const std::shared_ptr<DispatchShared>& s, const std::string& label)
      : state(s->state), host(s->host), hooks(s->hooks), window_label(label), shared(s) {}
  const std::shared_ptr<AppState>& state;
  CommandHost& host;
  const ServiceHooks& hooks;
  const std::string& window_label;  // the calling window
  // Holds all of the above for work that runs after the call returns.
  const std::shared_ptr<DispatchShared>& shared;
};

// A command body: reads its arguments and answers through `respond`, exactly once.
using Body = void (*)(const Context& ctx, const Args& args, Respond& respond);

struct Command {
  bool async = false;
  Body body = nullptr;
};

std::string path_text(const std::filesystem::path& p) { return p.string(); }

void get_settings(const Context& ctx, const Args&, Respond& respond) {
  // Until the start-up has read settings.json the record in force is only the defaults: answer once the
  // stored one is published, from whichever thread publishes it.
  std::shared_ptr<AppState> state = ctx.state;
  // The answer moves into the callback, which may run after this body has returned and its
  // `respond` reference has ended. The settings are read inside the callback, so they are those in
  // force at publication and not at the time of the call.
  auto shared = std::make_shared<Respond>(std::move(respond));
  state->when_settings_published([state, shared] { (*shared)(settings_to_json(state->settings())); });
}

void update_settings(const Context& ctx, const Args& args, Respond& respond) {
  // Points into the call's payload, which lasts only as long as the call. The value is therefore
  // turned into a settings record of its own before anything is deferred.
  const nlohmann::json* value = nullptr;
  if (!take(args.value("newSettings"), value, respond)) return;
  core::Result<settings::AppSettings> incoming = settings::deserialize_app_settings_value(*value);
  if (!incoming) {
    respond(args.invalid("newSettings", incoming.error().to_string()));
    return;
  }
  std::shared_ptr<DispatchShared> services = ctx.shared;
  auto shared = std::make_shared<Respond>(std::move(respond));
  auto settings = std::make_shared<settings::AppSettings>(std::move(incoming).value());
  // An update sent during start-up waits for the stored settings, so it is not applied while only
  // the defaults are in force. The save then runs as a task, whose handle is given up because the
  // result travels through `shared`.
  ctx.state->when_settings_published([services, shared, settings] {
    // The save blocks; the publishing thread must not wait for it.
    services->hooks.tasks
        ->spawn([services, shared, settings] {
          (*shared)(status_answer(
              apply_settings_update(*services->state, services->host, services->hooks, *settings)));
        })
        .abandon();
  });
}

void list_history_cmd(const Context& ctx, const Args& args, Respond& respond) {
  std::optional<std::string> query;
  std::optional<std::uint32_t> limit;
  std::optional<std::string> kind;
  // A missing optional argument is no error and leaves its value empty. Only a malformed one ends
  // the call, and the first of them is the one reported.
  if (!take(args.optional_text("query"), query, respond) ||
      !take(args.optional_u32("limit"), limit, respond) || !take(args.optional_text("kind"), kind, respond)) {
    return;
  }
  respond(list_history(*ctx.state, query, limit, kind, *ctx.hooks.blocking));
}

void delete_history_entry_cmd(const Context& ctx, const Args& args, Respond& respond) {
  std::int64_t id = 0;
  if (!take(args.i64("id"), id, respond)) return;
  respond(delete_history_entry(*ctx.state, id, *ctx.hooks.blocking));
}

void purge_history_cmd(const Context& ctx, const Args&, Respond& respond) {
  respond(purge_history(*ctx.state, *ctx.hooks.blocking));
}

void start_mic_test_cmd(const Context& ctx, const Args&, Respond& respond) {
  respond(status_answer(start_mic_test(*ctx.state)));
}

void stop_mic_test_cmd(const Context& ctx, const Args&, Respond& respond) {
  respond(status_answer(stop_mic_test(*ctx.state)));
}

void app_paths(const Context&, const Args&, Respond& respond) {
  ordered_json out;
  // These are names only: nothing here checks that the files and folders exist.
  out["base"] = path_text(settings::data_dir());
  out["config"] = path_text(settings::data_dir() / "config");
  out["settings_file"] = path_text(settings::settings_file_path());
  out["models"] = path_text(settings::data_dir() / "models");
  out["recordings"] = path_text(settings::data_dir() / "recordings");
  out["history_db"] = path_text(settings::data_dir() / "history.db");
  out["logs"] = path_text(settings::data_dir() / "logs");
  respond(std::move(out));
}

void quit_app(const Context& ctx, const Args&, Respond& respond) {
  // The answer goes out before the exit is asked for, because the page waiting for it may be gone
  // afterwards.
  respond(ordered_json(nullptr));
  ctx.host.exit_app(0);
}

void open_main_window(const Context& ctx, const Args&, Respond& respond) {
  ctx.host.show_main();
  respond(ordered_json(nullptr));
}

void overlay_heartbeat(const Context&, const Args&, Respond& respond) {
  // Relaxed order is enough: the time stands alone and no other data is published with it.
  OVERLAY_LAST_HEARTBEAT().store(core::uptime_ms(), std::memory_order_relaxed);
  respond(ordered_json(nullptr));
}

// A body written against `CommandCall`, outside this file.
template <CommandBody F>
void call_body(const Context& ctx, const Args& args, Respond& respond) {
  // The `CommandCall` is a temporary that lives until the body returns, so the body must not keep
  // a reference to it. As `F` is a template argument, each instance is a plain function and fits
  // the `Body` pointer without a capture.
  F(CommandCall{ctx.state, ctx.host, ctx.hooks, ctx.window_label}, args, respond);
}

constexpr char kNoForeignWindow[] =
    "There is no other window to act on: click into the window you want, then use the hotkey or try again.";

// A body that acts on the window in front. Called from the main window, that window is ours: the focus
// goes back to the user's last window first, and without one the call fails before the body runs.
template <CommandBody F>
void front_body(const Context& ctx, const Args& args, Respond& respond) {
  // Only calls from the window labelled "main" are guarded; from another window, or without the
  // hook, the body runs directly. The focus must move before the body starts, since the body acts
  // on whatever window is in front.
  if (ctx.window_label == "main" && ctx.hooks.foreign_focus) {
    if (const core::Status back = ctx.hooks.foreign_focus->refocus(); !back) {
      // The detailed reason goes to the log, while the page gets a fixed sentence it can show to
      // the user.
      core::log::info("murmelo_lib::commands", "no window to act on", {{"reason", back.error().to_string()}});
      respond(core::Error(kNoForeignWindow));
      return;
    }
  }
  call_body<F>(ctx, args, respond);
}

// Built on first use, which the language makes safe between threads, and only read afterwards.
// `std::less<>` allows a lookup by `string_view` without making a string. The flag of an entry is
// true for a body that runs as a task; one marked false holds up the thread that calls `dispatch`.
// `front_body` wraps the four commands that act on the user's window, and `stop_edit_mode` shares
// the body of `stop_pipeline`.
const std::map<std::string, Command, std::less<>>& command_table() {
  static const std::map<std::string, Command, std::less<>> table = {
      {"get_settings", {false, get_settings}},
      {"update_settings", {true, update_settings}},
      {"list_history", {true, list_history_cmd}},
      {"delete_history_entry", {true, delete_history_entry_cmd}},
      {"purge_history", {true, purge_history_cmd}},
      {"start_mic_test", {true, start_mic_test_cmd}},
      {"stop_mic_test", {true, stop_mic_test_cmd}},
      {"app_paths", {false, app_paths}},
      {"quit_app", {false, quit_app}},
      {"open_main_window", {false, open_main_window}},
      {"overlay_heartbeat", {false, overlay_heartbeat}},
      {"download_model", {true, call_body<download_model_command>}},
      {"download_tts_model", {true, call_body<download_tts_model_command>}},
      {"delete_model", {true, call_body<delete_model_command>}},
      {"delete_tts_model", {true, call_body<delete_tts_model_command>}},
      {"is_model_downloaded", {false, call_body<is_model_downloaded_command>}},
      {"cancel_download", {false, call_body<cancel_download_command>}},
      {"download_llm_model", {true, call_body<download_llm_model_command>}},
      {"delete_llm_model", {true, call_body<delete_llm_model_command>}},
      {"is_llm_ready", {false, call_body<is_llm_ready_command>}},
      {"llm_download_status", {false, call_body<llm_download_status_command>}},
      {"ping_ollama", {true, call_body<ping_ollama_command>}},
      {"is_tts_ready", {false, call_body<is_tts_ready_command>}},
      {"list_tts_voices", {false, call_body<list_tts_voices_command>}},
      {"list_audio_devices", {false, call_body<list_audio_devices_command>}},
      {"list_tts_output_devices", {false, call_body<list_tts_output_devices_command>}},
      {"per_app_mode_shadows", {false, call_body<per_app_mode_shadows_command>}},
      {"preview_voice_commands", {false, call_body<preview_voice_commands_command>}},
      {"reveal_path", {false, call_body<reveal_path_command>}},
      {"reveal_logs_dir", {false, call_body<reveal_logs_dir_command>}},
      {"start_pipeline", {true, front_body<start_pipeline_command>}},
      {"stop_pipeline", {true, call_body<stop_pipeline_command>}},
      {"cancel_pipeline", {true, call_body<cancel_pipeline_command>}},
      {"start_edit_mode", {true, front_body<start_edit_mode_command>}},
      {"stop_edit_mode", {true, call_body<stop_pipeline_command>}},
      {"start_sandbox_capture", {true, call_body<start_sandbox_capture_command>}},
      {"get_pipeline_state", {true, call_body<get_pipeline_state_command>}},
      {"get_speech_model_state", {false, call_body<get_speech_model_state_command>}},
      {"is_paused", {false, call_body<is_paused_command>}},
      {"set_paused", {false, call_body<set_paused_command>}},
      {"stop_speaking", {false, call_body<stop_speaking_command>}},
      {"speak_text", {true, call_body<speak_text_command>}},
      {"retranscribe_history_entry", {true, call_body<retranscribe_history_entry_command>}},
      {"speak_selection", {true, front_body<speak_selection_command>}},
      {"speak_clipboard", {true, call_body<speak_clipboard_command>}},
      {"paste_text", {true, front_body<paste_text_command>}},
      {"detect_focused_app", {false, call_body<detect_focused_app_command>}},
      {"run_edit_sandbox", {true, call_body<run_edit_sandbox_command>}},
      {"test_hotkey", {false, call_body<test_hotkey_command>}},
      {"begin_hotkey_capture", {false, call_body<begin_hotkey_capture_command>}},
      {"end_hotkey_capture", {false, call_body<end_hotkey_capture_command>}},
  };
  return table;
}

// Runs `command` and makes sure the call is answered even when the body throws.
void run_command(const std::string& name, const Command& command, const Context& ctx,
                 const nlohmann::json& payload, Respond& respond) {
  try {
    // Built inside the `try`, so an exception from reading the payload is answered like one from
    // the body.
    const Args args(name, payload);
    command.body(ctx, args, respond);
  } catch (...) {
    core::PanicInfo info{core::panic_payload(std::current_exception())};
    core::report_panic(info);
    // A body may have moved `respond` into later work before it threw. There is then nothing left
    // to answer with here, and the exception is only reported.
    if (respond) {
      respond(core::Error(fmt::format("command {} failed unexpectedly: {}", name,
                                      info.payload.value_or("non-string panic payload"))));
    }
  }
}

}  // namespace

bool is_command(std::string_view name) { return command_table().contains(name); }

// `dispatch` does not send this text itself: for an unknown name it only returns false.
std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

Dispatcher::Dispatcher(std::shared_ptr<AppState> state, CommandHost& host, ServiceHooks hooks)
    : shared_(std::make_shared<DispatchShared>(std::move(state), host, std::move(hooks))) {}

// Cuts the link before the dispatcher's share of the record is released. Tasks still running keep
// the record and finish their work, but they no longer reach the host.
Dispatcher::~Dispatcher() { shared_->host.cut(); }

bool Dispatcher::dispatch(Invocation invocation, Respond respond) {
  const auto& table = command_table();
  const auto it = table.find(invocation.name);
  if (it == table.end()) return false;
  // Checked after the lookup, so an unknown name returns false even without a state. The bodies
  // use the state without testing it, so a call must not get past this point when there is none.
  if (!shared_->state) {
    respond(
        core::Error(fmt::format("state not managed for field `state` on command `{}`. You must call "
                                "`.manage()` before using this command",
                                invocation.name)));
    return true;
  }
  const Command command = it->second;
  if (!command.async) {
    // The context may refer to `shared_` and `invocation` directly, because both outlast this run
    // on the calling thread.
    const Context ctx(shared_, invocation.window_label);
    run_command(invocation.name, command, ctx, invocation.args, respond);
    return true;
  }
  // The task may run after the dispatcher is gone: it holds what it uses.
  shared_->hooks.tasks
      ->spawn([shared = shared_, command, invocation = std::move(invocation),
               respond = std::move(respond)]() mutable {
        // Built inside the task from the task's own captures. A context made before the spawn
        // would refer to the dispatcher's member and to an invocation that has been moved away.
        const Context ctx(shared, invocation.window_label);
        run_command(invocation.name, command, ctx, invocation.args, respond);
      })
      .abandon();
  // For an async command true means only that the call was accepted: the answer may come later,
  // from the task.
  return true;
}

}  // namespace murmelo::commands
