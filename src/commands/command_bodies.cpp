/*
 * Carries out the commands a page can call and turns their results into JSON answers. A body reads
 * its arguments with `take`, which sends the error answer itself when it returns false, so the
 * body must then leave without answering again. The pipeline lookup follows the same convention: a
 * null return has already been answered. After that a body calls the pipeline, the catalogue, the
 * language-model runtime or the desktop and passes the value or the error to `respond`. A
 * `CommandCall` holds only references, so work that outlives a body copies what it needs from it.
 */
#include "commands/command_bodies.h"

#include <sys/stat.h>

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "catalogue/catalogue.h"
#include "catalogue/download.h"
#include "commands/model_commands.h"
#include "commands/retranscribe.h"
#include "core/fs.h"
#include "core/log.h"
#include "hotkeys/focused_app.h"
#include "hotkeys/hook_state.h"
#include "hotkeys/key_interop.h"
#include "llm/backend_choice.h"
#include "llm/edit_sandbox.h"
#include "llm/install.h"
#include "llm/ollama.h"
#include "llm/sidecar.h"
#include "llm/sidecar_paths.h"
#include "pipeline/pipeline.h"
#include "platform/audio_host.h"
#include "platform/file_manager.h"
#include "platform/key_grab_probe.h"
#include "settings/data_dir.h"
#include "text/voice_commands.h"
#include "tts/voices.h"

namespace murmelo::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

constexpr char kAudioTarget[] = "murmelo_lib::services::audio";
// Added to the error of both reveal commands, so a failed launch reads the same whichever of them
// was called.
constexpr char kFileManagerFailed[] = "file manager launch failed";

// Each context gets a cancel flag of its own, and no handle to it is kept here: a download is
// stopped by its key, through `catalogue::cancel_download`. The sink is fetched once, when the
// context is built.
catalogue::DownloadContext download_context(const CommandCall& call) {
  return catalogue::DownloadContext{call.host.event_sink(), core::CancelFlag()};
}

// Starts from the default hooks and replaces the blocking pool, so model work runs on the same
// pool as the other commands. The voice engine hook is replaced only when there is a
// `ServiceControl`; without one the default stays. The lambda holds the control by shared pointer,
// so it remains valid for as long as a copy of the hooks exists.
ModelHooks model_hooks(const CommandCall& call) {
  ModelHooks hooks = default_model_hooks();
  hooks.blocking = call.hooks.blocking;
  if (std::shared_ptr<ServiceControl> control = call.hooks.control) {
    hooks.install_tts_engine = [control](const std::shared_ptr<pipeline::Pipeline>& p) {
      control->install_tts_engine(p);
    };
  }
  return hooks;
}

// The rebuild of the language-model backend on the pipeline, when there is one.
std::function<void()> llm_rebuild(const CommandCall& call) {
  // State and control are copied because the returned function may run after the references in
  // `call` have ended. The pipeline is looked up when the function runs, not here, so one that
  // appears while a download is under way is still rebuilt. Without a control or a pipeline the
  // function does nothing.
  std::shared_ptr<AppState> state = call.state;
  std::shared_ptr<ServiceControl> control = call.hooks.control;
  return [state, control] {
    if (!control) return;
    if (const std::shared_ptr<pipeline::Pipeline> pipeline = state->pipeline()) {
      control->reload_llm_backend(pipeline);
    }
  };
}

// The `model` argument read as the settings read it (older and unknown names are the default model).
bool read_model(const Args& args, settings::AsrModel& model, Respond& respond) {
  // `model` is written only on success. On false the answer has been sent and the caller's
  // variable keeps its old value.
  std::string name;
  if (!take(args.text("model"), name, respond)) return false;
  model = model_from_argument(name);
  return true;
}

constexpr char kPipelineNotInitialized[] = "pipeline not initialized";

// The pipeline, or the answer that there is none yet.
std::shared_ptr<pipeline::Pipeline> pipeline_or_answer(const CommandCall& call, Respond& respond) {
  // The shared pointer handed back keeps the pipeline alive for the rest of the body, even if the
  // state lets go of it meanwhile.
  std::shared_ptr<pipeline::Pipeline> pipeline = call.state->pipeline();
  if (!pipeline) respond(core::Error(kPipelineNotInitialized));
  return pipeline;
}

// The common part of the three start commands, which differ only in the mode and in
// `with_context`. The status of `begin_capture` is the answer, so a refused start reaches the page
// as an error.
void begin(const CommandCall& call, Respond& respond, hotkeys::HotkeyPipeline::CaptureMode mode,
           bool with_context) {
  if (const auto pipeline = pipeline_or_answer(call, respond)) {
    respond(status_answer(pipeline->begin_capture(mode, with_context)));
  }
}

}  // namespace

// The only one of the three starts that passes `with_context` as true.
void start_pipeline_command(const CommandCall& call, const Args&, Respond& respond) {
  begin(call, respond, hotkeys::HotkeyPipeline::CaptureMode::Dictation, true);
}

void start_edit_mode_command(const CommandCall& call, const Args&, Respond& respond) {
  begin(call, respond, hotkeys::HotkeyPipeline::CaptureMode::EditInstruction, false);
}

// The dispatcher's table runs this start without the focus hand-back that it puts before the other
// two, so a capture begun from the main window leaves the focus there.
void start_sandbox_capture_command(const CommandCall& call, const Args&, Respond& respond) {
  begin(call, respond, hotkeys::HotkeyPipeline::CaptureMode::Sandbox, false);
}

// Serves both `stop_pipeline` and `stop_edit_mode`. No mode is passed, so which kind of capture
// ends is for the pipeline to know.
void stop_pipeline_command(const CommandCall& call, const Args&, Respond& respond) {
  if (const auto pipeline = pipeline_or_answer(call, respond)) {
    respond(status_answer(pipeline->finish_capture()));
  }
}

void cancel_pipeline_command(const CommandCall& call, const Args&, Respond& respond) {
  if (const auto pipeline = pipeline_or_answer(call, respond)) {
    // `cancel` gives no status, so the answer is null whenever a pipeline exists, whether or not a
    // capture was running.
    pipeline->cancel();
    respond(ordered_json(nullptr));
  }
}

void get_pipeline_state_command(const CommandCall& call, const Args&, Respond& respond) {
  if (const auto pipeline = pipeline_or_answer(call, respond)) {
    ordered_json out;
    out["is_recording"] = pipeline->is_recording();
    out["is_paused"] = pipeline->is_paused();
    respond(std::move(out));
  }
}

void get_speech_model_state_command(const CommandCall& call, const Args&, Respond& respond) {
  if (const auto pipeline = pipeline_or_answer(call, respond)) {
    ordered_json out;
    out["loading"] = pipeline->asr().model_loading();
    out["model"] = pipeline->asr_engine()->name();
    respond(std::move(out));
  }
}

void is_paused_command(const CommandCall& call, const Args&, Respond& respond) {
  if (const auto pipeline = pipeline_or_answer(call, respond)) respond(ordered_json(pipeline->is_paused()));
}

void set_paused_command(const CommandCall& call, const Args& args, Respond& respond) {
  bool paused = false;
  // The argument is read before the pipeline is looked up, so a malformed `paused` is reported
  // even while there is no pipeline.
  if (!take(args.boolean("paused"), paused, respond)) return;
  if (const auto pipeline = pipeline_or_answer(call, respond)) {
    pipeline->set_paused(paused);
    respond(ordered_json(nullptr));
  }
}

void stop_speaking_command(const CommandCall& call, const Args&, Respond& respond) {
  // No pipeline is not an error here, unlike in the other pipeline commands: nothing can be
  // speaking, so the wish is already met and the answer is null.
  if (const std::shared_ptr<pipeline::Pipeline> pipeline = call.state->pipeline()) pipeline->stop_speech();
  respond(ordered_json(nullptr));
}

void speak_text_command(const CommandCall& call, const Args& args, Respond& respond) {
  std::string text;
  if (!take(args.text("text"), text, respond)) return;
  if (const auto pipeline = pipeline_or_answer(call, respond)) respond(status_answer(pipeline->speak(text)));
}

namespace {

// Reads aloud what `fetch` takes from the desktop, or answers `nothing` when it finds no text.
void speak_grabbed(const CommandCall& call, Respond& respond,
                   std::optional<std::string> (hotkeys::TextGrabber::*fetch)(), const char* nothing) {
  const auto pipeline = pipeline_or_answer(call, respond);
  if (!pipeline) return;
  // The grabber may be missing even when the pipeline exists. That counts as finding no text, so
  // both cases end in the caller's `nothing` message. `fetch` is a pointer to a member function,
  // which lets the selection and the clipboard share this path.
  const auto& grabber = pipeline->services().selection;
  const std::optional<std::string> text = grabber ? ((*grabber).*fetch)() : std::nullopt;
  if (!text) {
    respond(core::Error(nothing));
    return;
  }
  respond(status_answer(pipeline->speak(*text)));
}

}  // namespace

// The table wraps this command in the focus hand-back, so when it is called from the main window
// the selection is taken from the user's window and not from ours. The clipboard belongs to no
// window, so its command needs no such step.
void speak_selection_command(const CommandCall& call, const Args&, Respond& respond) {
  speak_grabbed(call, respond, &hotkeys::TextGrabber::capture_selection,
                "Highlight some text first, then ask me to read it.");
}

void speak_clipboard_command(const CommandCall& call, const Args&, Respond& respond) {
  speak_grabbed(call, respond, &hotkeys::TextGrabber::read_clipboard_text, "Nothing on the clipboard yet.");
}

void paste_text_command(const CommandCall& call, const Args& args, Respond& respond) {
  std::string text;
  if (!take(args.text("text"), text, respond)) return;
  const auto pipeline = pipeline_or_answer(call, respond);
  if (!pipeline) return;
  const auto& injector = pipeline->services().injector;
  // A pipeline can run without an injector, so this case has its own message. The checks go from
  // argument to pipeline to injector, and the first one that fails is the one answered.
  if (!injector) {
    respond(core::Error("text cannot be pasted: no keyboard access on this desktop"));
    return;
  }
  respond(status_answer(injector->inject_text(text, std::nullopt)));
}

void detect_focused_app_command(const CommandCall& call, const Args&, Respond& respond) {
  // Neither source is required: with no `user_window` hook and no pipeline focus, `app` stays as
  // constructed and is still answered. The pipeline's focus is asked only when the hook is absent,
  // not when the hook finds no window.
  hotkeys::FocusedApp app;
  if (call.hooks.user_window) {
    app = hotkeys::read_focused_app(*call.hooks.user_window);
  } else if (const std::shared_ptr<pipeline::Pipeline> pipeline = call.state->pipeline()) {
    if (const auto& focus = pipeline->services().focus) app = hotkeys::read_focused_app(*focus);
  }
  ordered_json out = to_json(app);
  // The position in PerAppModes of the mode a dictation there would use, or null: the page names it from
  // this answer and so never judges a match on its own.
  const settings::AppSettings settings = call.state->settings();
  const std::optional<size_t> mode =
      settings::find_per_app_mode(settings.per_app_modes, app.exe_name, app.class_name);
  // Position 0 is a real match, so the absence of one is null and a reader of this answer must
  // compare with null, not test for zero.
  out["per_app_mode_index"] = mode ? ordered_json(*mode) : ordered_json(nullptr);
  respond(std::move(out));
}

void run_edit_sandbox_command(const CommandCall& call, const Args& args, Respond& respond) {
  std::string text;
  std::string instruction;
  // The `||` stops at the first failure, which keeps the answer single: when both arguments are
  // missing, only `text` is reported.
  if (!take(args.text("text"), text, respond) || !take(args.text("instruction"), instruction, respond)) {
    return;
  }
  // A missing pipeline is not answered here. It becomes a null slot, and `run_edit_sandbox`
  // decides what that means. The slot is a local variable because it is passed by pointer and has
  // to live until the call returns.
  const std::shared_ptr<pipeline::Pipeline> pipeline = call.state->pipeline();
  std::optional<llm::LlmBackendSlot> slot;
  if (pipeline) slot.emplace(pipeline->llm());
  core::Result<std::string> rewritten = llm::run_edit_sandbox(slot ? &*slot : nullptr, text, instruction);
  if (!rewritten) {
    respond(std::move(rewritten).error());
    return;
  }
  respond(ordered_json(*rewritten));
}

void test_hotkey_command(const CommandCall& call, const Args& args, Respond& respond) {
  std::uint32_t modifiers = 0;
  std::uint32_t virtual_key = 0;
  if (!take(args.u32("modifierKeys"), modifiers, respond) ||
      !take(args.u32("virtualKey"), virtual_key, respond)) {
    return;
  }
  // Without a display nothing can be grabbed, so no combination is free.
  struct NoDisplay final : platform::KeyGrabProbe {
    bool is_free(std::uint32_t, std::uint32_t) override { return false; }
  };
  std::unique_ptr<platform::KeyGrabProbe> probe =
      call.hooks.control ? call.hooks.control->make_key_probe() : nullptr;
  if (!probe) probe = std::make_unique<NoDisplay>();
  respond(to_json(hotkeys::test_hotkey(*probe, modifiers, virtual_key)));
}

void begin_hotkey_capture_command(const CommandCall& call, const Args&, Respond& respond) {
  // Weakly held: a capture left open when the program ends keeps none of them alive.
  std::weak_ptr<ServiceControl> weak_control = call.hooks.control;
  // The host must keep its sink alive by other means. A sink made just for this call expires at
  // the end of this statement, as the stopped sink of a closed dispatcher does, and taken chords
  // then go unreported.
  std::weak_ptr<core::EventSink> weak_events = call.host.event_sink();
  core::BlockingPool* blocking = call.hooks.blocking;
  // The callback stays installed after this command has answered, until
  // `end_hotkey_capture_command` replaces it. It therefore captures copies and never `call`, whose
  // references end with this body.
  hotkeys::set_hotkey_capture([weak_control, weak_events, blocking](const hotkeys::CapturedChord& chord) {
    if (!blocking) return;
    // The grab test talks to the display, which the hook thread must not wait for.
    blocking->spawn([weak_control, weak_events, chord] {
      // Locked inside the task and not in the callback, so a shutdown between queueing and running
      // is noticed too. If either is gone, the chord is dropped without a message.
      const std::shared_ptr<ServiceControl> control = weak_control.lock();
      const std::shared_ptr<core::EventSink> events = weak_events.lock();
      if (!control || !events) return;
      // The program's own bindings are given back for the capture, so a chord that cannot be grabbed now is
      // another program's: it took the keys before the page could see them.
      std::unique_ptr<platform::KeyGrabProbe> probe = control->make_key_probe();
      // Without a probe nothing can be said about the chord, so no event is sent. This differs
      // from `test_hotkey_command`, where a missing probe makes every combination count as taken.
      if (!probe || hotkeys::probe_hotkey_free(*probe, chord.modifiers, chord.virtual_key)) return;
      ordered_json payload;
      // The no-repeat bit is added only after the grab test, which sees the modifiers as they were
      // captured. Being or-ed in, it changes nothing when it is already set.
      payload["modifier_keys"] = chord.modifiers | platform::modbit::kNoRepeat;
      payload["virtual_key"] = chord.virtual_key;
      // The command was answered long before, so a failed send has no caller to go to and is only
      // logged.
      if (core::Status sent = events->emit(kChordTakenEvent, payload); !sent) {
        core::log::warn(hotkeys::kHotkeyTarget, "chord-taken emit failed: " + sent.error().to_string());
      }
    });
  });
  respond(ordered_json(nullptr));
}

void end_hotkey_capture_command(const CommandCall&, const Args&, Respond& respond) {
  // An empty function takes the callback away. A grab test that is already queued is not recalled
  // and can still send its event after this answer.
  hotkeys::set_hotkey_capture({});
  respond(ordered_json(nullptr));
}

void retranscribe_history_entry_command(const CommandCall& call, const Args& args, Respond& respond) {
  std::int64_t id = 0;
  if (!take(args.i64("id"), id, respond)) return;
  core::Result<std::string> text = retranscribe_history_entry(*call.state, id, *call.hooks.blocking);
  if (!text) {
    respond(std::move(text).error());
    return;
  }
  respond(ordered_json(*text));
}

void download_model_command(const CommandCall& call, const Args& args, Respond& respond) {
  settings::AsrModel model = settings::AsrModel::ParakeetEn;
  // An unknown name downloads the default model here, while `delete_model_command` refuses it.
  if (!read_model(args, model, respond)) return;
  core::Result<std::string> folder =
      download_model(*call.state, download_context(call), model, catalogue_sources(), model_hooks(call));
  if (!folder) {
    respond(std::move(folder).error());
    return;
  }
  respond(ordered_json(*folder));
}

void download_tts_model_command(const CommandCall& call, const Args&, Respond& respond) {
  core::Result<bool> done =
      download_tts_model(*call.state, download_context(call), catalogue_sources(), model_hooks(call));
  // This tests for an error, not for the bool inside the result: any success answers true.
  if (!done) {
    respond(std::move(done).error());
    return;
  }
  respond(ordered_json(true));
}

void delete_model_command(const CommandCall& call, const Args& args, Respond& respond) {
  std::string name;
  if (!take(args.text("model"), name, respond)) return;
  // Deleting is not forgiving: an older or mistyped name must not remove the default model's files.
  const std::optional<settings::AsrModel> model = settings::asr_model_from_name(name);
  if (!model) {
    // The text has five fixed places for names, so a further model needs both another placeholder
    // and another argument here. The error is tied to the `model` argument, like one for a value
    // of the wrong type.
    respond(args.invalid("model", fmt::format("`{}` is not one of the speech models {}, {}, {}, {} or {}",
                                              name, settings::kAsrModelNames[0], settings::kAsrModelNames[1],
                                              settings::kAsrModelNames[2], settings::kAsrModelNames[3],
                                              settings::kAsrModelNames[4])));
    return;
  }
  respond(status_answer(delete_model(*call.state, *model, model_hooks(call))));
}

void delete_tts_model_command(const CommandCall& call, const Args&, Respond& respond) {
  respond(status_answer(delete_tts_model(*call.hooks.blocking)));
}

void is_model_downloaded_command(const CommandCall&, const Args& args, Respond& respond) {
  settings::AsrModel model = settings::AsrModel::ParakeetEn;
  // An unknown name asks about the default model, so true does not prove that the name given is a
  // known one.
  if (!read_model(args, model, respond)) return;
  respond(ordered_json(is_model_downloaded(model)));
}

void cancel_download_command(const CommandCall&, const Args& args, Respond& respond) {
  std::string key;
  // Taken as a raw download key and not through `read_model`, which would turn keys such as
  // `LlmQwen3` or `LlamaServer` into the default speech model and so cancel the wrong download.
  if (!take(args.text("model"), key, respond)) return;
  respond(ordered_json(catalogue::cancel_download(key)));
}

void download_llm_model_command(const CommandCall& call, const Args&, Respond& respond) {
  core::Result<bool> started = llm::download_llm_model(llm::sidecar::sidecar(), download_context(call),
                                                       llm::default_llm_install_plan(), llm_rebuild(call));
  if (!started) {
    respond(std::move(started).error());
    return;
  }
  // The bool itself is passed on, unlike in the voice download, so a page can receive false
  // without an error.
  respond(ordered_json(*started));
}

void delete_llm_model_command(const CommandCall& call, const Args&, Respond& respond) {
  respond(status_answer(llm::delete_llm_model(llm::sidecar::sidecar(), llm_rebuild(call))));
}

void is_llm_ready_command(const CommandCall&, const Args&, Respond& respond) {
  respond(ordered_json(llm::sidecar::is_installed()));
}

void llm_download_status_command(const CommandCall&, const Args&, Respond& respond) {
  // One entry is answered at most. While both keys are in flight only `LlmQwen3` shows;
  // `LlamaServer` appears when the first has no entry, and with neither the answer is null.
  std::optional<catalogue::DownloadProgress> entry = catalogue::inflight_progress_get("LlmQwen3");
  if (!entry) entry = catalogue::inflight_progress_get("LlamaServer");
  respond(entry ? entry->to_json() : ordered_json(nullptr));
}

void ping_ollama_command(const CommandCall& call, const Args& args, Respond& respond) {
  std::string url;
  std::string model;
  if (!take(args.text("url"), url, respond) || !take(args.text("model"), model, respond)) return;
  // Address and model come from the arguments and not from the saved settings, so values can be
  // tried before they are stored.
  core::Result<std::string> reply = llm::ping_ollama(url, model, core::Clock::real(), *call.hooks.blocking);
  if (!reply) {
    respond(std::move(reply).error());
    return;
  }
  respond(ordered_json(*reply));
}

void is_tts_ready_command(const CommandCall&, const Args&, Respond& respond) {
  // Looks at the bundle's folder on disk, so true does not say that the pipeline has a voice
  // engine open.
  respond(ordered_json(catalogue::tts_bundle_present(settings::data_dir() / "models" /
                                                     std::string(catalogue::kTtsBundleFolder))));
}

void list_tts_voices_command(const CommandCall&, const Args&, Respond& respond) {
  ordered_json voices = ordered_json::array();
  for (size_t id = 0; id < tts::TTS_VOICES.size(); ++id) {
    ordered_json v;
    // The id is the position in `TTS_VOICES`: the first voice is 0. Reordering that table or
    // inserting into it changes which voice an id held elsewhere means.
    v["id"] = static_cast<int>(id);
    v["name"] = tts::TTS_VOICES[id].name;
    v["gender"] = tts::TTS_VOICES[id].gender;
    voices.push_back(std::move(v));
  }
  respond(std::move(voices));
}

void list_audio_devices_command(const CommandCall& call, const Args&, Respond& respond) {
  ordered_json names = ordered_json::array();
  if (call.hooks.audio_host) {
    auto devices = call.hooks.audio_host->input_devices();
    if (!devices) {
      // A failed enumeration is logged and answered as an empty list, so a page cannot tell it
      // from a machine without inputs. A single device whose name cannot be read is left out and
      // the others are kept.
      core::log::warn(kAudioTarget, "input_devices enumeration failed: " + devices.error().to_string());
    } else {
      for (const auto& device : *devices) {
        if (core::Result<std::string> name = device->name()) names.push_back(*name);
      }
    }
  }
  respond(std::move(names));
}

void list_tts_output_devices_command(const CommandCall& call, const Args&, Respond& respond) {
  std::vector<std::string> names;
  // Stays null when there is no audio host, no default device or no readable name for it.
  ordered_json fallback(nullptr);
  if (call.hooks.audio_host) {
    if (auto devices = call.hooks.audio_host->output_devices()) {
      for (const auto& device : *devices) {
        if (core::Result<std::string> name = device->name()) names.push_back(*name);
      }
    }
    // Asked separately from the list, so the default can be known even when the enumeration failed
    // and `devices` is empty.
    if (auto device = call.hooks.audio_host->default_output_device()) {
      if (core::Result<std::string> name = device->name()) fallback = *name;
    }
  }
  // `std::unique` removes only equal neighbours, so the sort has to come first: USB, HDMI, USB
  // becomes HDMI, USB, USB and then HDMI, USB.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  ordered_json out;
  out["devices"] = names;
  out["default"] = fallback;
  respond(std::move(out));
}

std::vector<std::vector<size_t>> per_app_mode_shadows(const std::vector<settings::PerAppMode>& modes) {
  // One entry for each mode, disabled ones included, so positions in the result line up with those
  // in the settings. With mode 0 disabled and mode 1 matching the patterns of an enabled mode 2,
  // the result is [[], [], [1]].
  std::vector<std::vector<size_t>> out(modes.size());
  for (size_t i = 0; i < modes.size(); ++i) {
    if (!modes[i].enabled) continue;
    // The later mode's patterns stand in for a program: when the earlier mode matches them, it matches every
    // program the later one does.
    const settings::AppMatch& later = modes[i].app;
    // `j` stays below `i`, so a mode is never compared with itself and the positions come out in
    // ascending order.
    for (size_t j = 0; j < i; ++j) {
      if (modes[j].enabled && settings::matches_app(modes[j].app, later.exe_pattern, later.class_pattern)) {
        out[i].push_back(j);
      }
    }
  }
  return out;
}

void per_app_mode_shadows_command(const CommandCall& call, const Args&, Respond& respond) {
  const settings::AppSettings settings = call.state->settings();
  ordered_json out = ordered_json::array();
  for (const auto& entry : per_app_mode_shadows(settings.per_app_modes)) out.push_back(entry);
  respond(std::move(out));
}

void preview_voice_commands_command(const CommandCall&, const Args& args, Respond& respond) {
  std::string text;
  if (!take(args.text("text"), text, respond)) return;
  const std::optional<std::string> applied = text::voice_commands::apply(text);
  ordered_json out;
  // `kind` is needed because both cases can carry an empty `text`: a result that is an empty
  // string is still "text", and only the lack of a result is "drop".
  out["kind"] = applied ? "text" : "drop";
  out["text"] = applied.value_or("");
  respond(std::move(out));
}

void reveal_path_command(const CommandCall& call, const Args& args, Respond& respond) {
  std::string path;
  if (!take(args.text("path"), path, respond)) return;
  struct stat st {};
  // `stat` follows links, so a link to a folder counts as a folder and a dangling link as missing.
  // Other failures, such as a parent folder that may not be searched, get the same answer.
  if (path.empty() || ::stat(path.c_str(), &st) != 0) {
    respond(core::Error("path does not exist: " + path));
    return;
  }
  const core::Status started =
      platform::reveal_in_file_manager(path, S_ISDIR(st.st_mode), *call.hooks.blocking);
  if (!started) {
    respond(started.error().context(kFileManagerFailed));
    return;
  }
  respond(ordered_json(nullptr));
}

void reveal_logs_dir_command(const CommandCall& call, const Args&, Respond& respond) {
  const fs::path logs = settings::data_dir() / "logs";
  // The folder may not exist before the first log is written, and the file manager needs something
  // to open. Having just been made sure of, it is passed on as a directory without a `stat`.
  if (core::Status made = core::create_dir_all(logs); !made) {
    respond(std::move(made).error().context("create logs dir failed"));
    return;
  }
  const core::Status started = platform::reveal_in_file_manager(logs, true, *call.hooks.blocking);
  if (!started) {
    respond(started.error().context(kFileManagerFailed));
    return;
  }
  respond(ordered_json(nullptr));
}

}  // namespace murmelo::commands
