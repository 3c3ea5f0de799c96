// The bodies of the model, status, query and utility commands, in the form the dispatcher's table calls:
// each reads its arguments and answers through `respond` exactly once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/app_state.h"
#include "commands/args.h"
#include "commands/command_host.h"
#include "commands/dispatcher.h"
#include "settings/settings.h"

namespace murmelo::commands {

struct CommandCall {
  const std::shared_ptr<AppState>& state;
  CommandHost& host;
  const ServiceHooks& hooks;
  const std::string& window_label;  // the calling window
};

using CommandBody = void (*)(const CommandCall& call, const Args& args, Respond& respond);

// Models and the voice bundle.
void download_model_command(const CommandCall& call, const Args& args, Respond& respond);
void download_tts_model_command(const CommandCall& call, const Args& args, Respond& respond);
void delete_model_command(const CommandCall& call, const Args& args, Respond& respond);
void delete_tts_model_command(const CommandCall& call, const Args& args, Respond& respond);
void is_model_downloaded_command(const CommandCall& call, const Args& args, Respond& respond);
// Stops the running download of the `model` download key; answers whether one was running.
void cancel_download_command(const CommandCall& call, const Args& args, Respond& respond);

// The language model's runtime.
void download_llm_model_command(const CommandCall& call, const Args& args, Respond& respond);
void delete_llm_model_command(const CommandCall& call, const Args& args, Respond& respond);
void is_llm_ready_command(const CommandCall& call, const Args& args, Respond& respond);
void llm_download_status_command(const CommandCall& call, const Args& args, Respond& respond);
void ping_ollama_command(const CommandCall& call, const Args& args, Respond& respond);

// Status and device queries.
void is_tts_ready_command(const CommandCall& call, const Args& args, Respond& respond);
void list_tts_voices_command(const CommandCall& call, const Args& args, Respond& respond);
void list_audio_devices_command(const CommandCall& call, const Args& args, Respond& respond);
void list_tts_output_devices_command(const CommandCall& call, const Args& args, Respond& respond);

// Pipeline control, state and read-aloud.
void start_pipeline_command(const CommandCall& call, const Args& args, Respond& respond);
void start_edit_mode_command(const CommandCall& call, const Args& args, Respond& respond);
void stop_pipeline_command(const CommandCall& call, const Args& args, Respond& respond);
void cancel_pipeline_command(const CommandCall& call, const Args& args, Respond& respond);
void start_sandbox_capture_command(const CommandCall& call, const Args& args, Respond& respond);
void get_pipeline_state_command(const CommandCall& call, const Args& args, Respond& respond);
// {"loading": bool, "model": engine name}: whether the speech engine is loading its model now.
void get_speech_model_state_command(const CommandCall& call, const Args& args, Respond& respond);
void is_paused_command(const CommandCall& call, const Args& args, Respond& respond);
void set_paused_command(const CommandCall& call, const Args& args, Respond& respond);
void stop_speaking_command(const CommandCall& call, const Args& args, Respond& respond);
void speak_text_command(const CommandCall& call, const Args& args, Respond& respond);
void speak_selection_command(const CommandCall& call, const Args& args, Respond& respond);
void speak_clipboard_command(const CommandCall& call, const Args& args, Respond& respond);
void paste_text_command(const CommandCall& call, const Args& args, Respond& respond);
void detect_focused_app_command(const CommandCall& call, const Args& args, Respond& respond);
void run_edit_sandbox_command(const CommandCall& call, const Args& args, Respond& respond);
void test_hotkey_command(const CommandCall& call, const Args& args, Respond& respond);
// The capture of a new hotkey by the settings page: while it runs the program's bindings are silent and
// leave their keys to the page, and a chord another program takes before the page sees it is sent to every
// window as `kChordTakenEvent` ({"modifier_keys", "virtual_key"}). Both answer null.
inline constexpr char kChordTakenEvent[] = "hotkeys://chord-taken";
void begin_hotkey_capture_command(const CommandCall& call, const Args& args, Respond& respond);
void end_hotkey_capture_command(const CommandCall& call, const Args& args, Respond& respond);
void retranscribe_history_entry_command(const CommandCall& call, const Args& args, Respond& respond);

// Utilities.
void per_app_mode_shadows_command(const CommandCall& call, const Args& args, Respond& respond);
void preview_voice_commands_command(const CommandCall& call, const Args& args, Respond& respond);
void reveal_path_command(const CommandCall& call, const Args& args, Respond& respond);
void reveal_logs_dir_command(const CommandCall& call, const Args& args, Respond& respond);

// For every mode, the positions of the earlier enabled modes that match every application it matches.
std::vector<std::vector<size_t>> per_app_mode_shadows(const std::vector<settings::PerAppMode>& modes);

}  // namespace murmelo::commands
