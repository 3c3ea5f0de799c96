#include "commands/settings_commands.h"

#include "asr/model_files.h"
#include "commands/settings_writer.h"
#include "core/log.h"
#include "pipeline/pipeline.h"
#include "settings/settings_json.h"
#include "settings/store.h"

namespace murmelo::commands {
namespace {

constexpr char kCommandsTarget[] = "murmelo_lib::commands";
constexpr char kAutostartTarget[] = "murmelo_lib::services::autostart";

}  // namespace

nlohmann::ordered_json settings_to_json(const settings::AppSettings& settings) {
  return nlohmann::ordered_json::parse(settings::render_settings_json(settings));
}

std::string hotkey_display_name(const settings::AppSettings& settings) {
  for (const settings::HotkeyConfig& b : settings.bindings) {
    if (b.action == settings::HotkeyAction::Dictate) return b.display_name;
  }
  return settings.bindings.empty() ? std::string() : settings.bindings.front().display_name;
}

void apply_autostart(const ServiceHooks& hooks, bool auto_start_on_login) {
  if (!hooks.autostart) return;
  if (auto_start_on_login) {
    if (hooks.is_dev_build) {
      core::log::warn(
          kAutostartTarget,
          "autostart enable skipped — running from a dev build; the autostart entry must point at "
          "the installed program only");
    } else if (core::Status s = hooks.autostart->enable(); !s) {
      core::log::warn(kCommandsTarget, "autostart enable failed: " + s.error().to_string());
    }
  } else if (core::Status s = hooks.autostart->disable(); !s) {
    core::log::warn(kCommandsTarget, "autostart disable failed: " + s.error().to_string());
  }
}

core::Status apply_settings_update(AppState& state, CommandHost& host, const ServiceHooks& hooks,
                                   settings::AppSettings incoming) {
  // Refused before anything is saved, compiled or applied: a huge record would hold the settings writer,
  // the disk and the rule compiler for a long time.
  if (core::Status sized = settings::check_settings_sizes(incoming); !sized) return sized;
  // Whether a model is on disk is the files' to say: the page's copy may predate a download or a deletion.
  incoming.model_downloaded = asr::bundle_installed(incoming.selected_model);

  // One settings writer at a time from the copy to the swap, so a model download's selection or a
  // deletion that overlaps this update is not lost.
  std::unique_lock writer(state.settings_writer());
  if (!state.settings_loaded()) {
    return core::Error(
        "settings.json could not be read when murmelo started, so these settings were not saved over it; "
        "restart murmelo and try again");
  }
  const settings::AppSettings previous = state.settings();
  const bool engine_changed =
      previous.selected_model != incoming.selected_model || previous.languages != incoming.languages;
  const bool llm_changed = previous.llm_runtime != incoming.llm_runtime ||
                           previous.ollama_url != incoming.ollama_url ||
                           previous.ai_model != incoming.ai_model;

  if (core::Status saved = settings::save_settings(incoming, *hooks.blocking); !saved)
    return core::Error(saved.error().to_string());

  apply_autostart(hooks, incoming.auto_start_on_login);

  // The number is taken with the swap, so the rules built below replace a newer update's never.
  const uint64_t sequence = state.set_settings(incoming);
  writer.unlock();
  rebuild_text_rules(state, incoming, sequence);

  if (const std::shared_ptr<pipeline::Pipeline> pipeline = state.pipeline()) {
    if (engine_changed) pipeline::reload_asr_backend(pipeline).abandon();
    if (llm_changed && hooks.control) hooks.control->reload_llm_backend(pipeline);
    if (hooks.control) {
      if (core::Status armed = hooks.control->arm_hotkeys(pipeline); !armed) {
        core::log::warn(kCommandsTarget,
                        "hotkey re-arm in update_settings failed: " + armed.error().to_string());
      }
    }
  }

  nlohmann::json payload = {{"hotkey_display_name", hotkey_display_name(incoming)}};
  (void)host.event_sink()->emit(kSettingsChangedEvent, payload);
  return {};
}

}  // namespace murmelo::commands
