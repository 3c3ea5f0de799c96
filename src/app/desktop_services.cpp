#include "app/desktop_services.h"

#include <mutex>

#include "app/warmup.h"
#include "audio/cue_playback.h"
#include "core/log.h"
#include "core/pool.h"
#include "core/thread.h"
#include "hotkeys/actions.h"
#include "hotkeys/chords.h"
#include "hotkeys/hook_state.h"
#include "hotkeys/hotkey_service.h"
#include "hotkeys/injection.h"
#include "hotkeys/selection.h"
#include "llm/backend_choice.h"
#include "llm/sidecar.h"
#include "llm/sidecar_paths.h"
#include "pipeline/capture_job.h"
#include "pipeline/desk.h"
#include "pipeline/pipeline.h"
#include "platform/clipboard_x11.h"
#include "platform/focused_window_x11.h"
#include "platform/input_synth_x11.h"
#include "platform/key_grab_probe.h"
#include "platform/key_source_x11.h"
#include "platform/session_events_logind.h"
#include "settings/data_dir.h"
#include "tts/engine.h"
#include "tts/speak.h"

namespace murmelo {
namespace {

constexpr char kLibTarget[] = "murmelo_lib";
constexpr char kTtsTarget[] = "murmelo_lib::services::tts";

// The X11 desktop the injection works with; built once, lives as long as the process.
struct Desk {
  std::unique_ptr<Clipboard> clipboard;
  Synthesisers synths{[] { return make_x11_input_synth(); }};
  std::unique_ptr<FocusedWindowSource> focus = make_x11_focused_window();
  std::optional<InjectionDesk> injection;
};

Desk& desk() {
  static Desk* d = [] {
    auto* made = new Desk();
    if (auto clipboard = make_x11_clipboard(); clipboard) {
      made->clipboard = std::move(clipboard).value();
      made->injection.emplace(InjectionDesk{*made->clipboard, made->synths, *made->focus});
    } else {
      log::warn(kLibTarget, "clipboard unavailable: " + clipboard.error().to_string());
    }
    return made;
  }();
  return *d;
}

class DeskGrabber final : public TextGrabber {
 public:
  std::optional<std::string> capture_selection() override {
    Desk& d = desk();
    return d.injection ? murmelo::capture_selection(*d.injection) : std::nullopt;
  }
  std::optional<std::string> read_clipboard_text() override {
    Desk& d = desk();
    return d.injection ? murmelo::read_clipboard_text(*d.injection) : std::nullopt;
  }
};

// The hotkeys' view of the application: the pipeline once built, and the overlay brought up off the
// hook's thread.
class AppHotkeyHost final : public HotkeyHost {
 public:
  AppHotkeyHost(AppHandle& app, std::weak_ptr<AppState> state) : app_(app), state_(std::move(state)) {}
  std::shared_ptr<HotkeyPipeline> pipeline() override {
    const auto state = state_.lock();
    return state ? state->pipeline() : nullptr;
  }
  void request_overlay() override {
    AppHandle* app = &app_;
    runtime::tasks().spawn([app] { app->ensure_overlay_window(); }).abandon();
  }

 private:
  AppHandle& app_;
  std::weak_ptr<AppState> state_;
};

std::shared_ptr<AudioHost> system_audio() {
  static const std::shared_ptr<AudioHost> host = make_system_audio_host();
  return host;
}

void install_tts_engine(const std::shared_ptr<Pipeline>& pipeline) {
  std::shared_ptr<tts::SpeakService> speech = pipeline->speech();
  if (!speech) speech = install_speak_service(pipeline);
  if (auto engine = tts::open_tts_engine(data_dir(), system_audio())) {
    speech->set_engine(std::move(engine));
    log::info(kTtsTarget, "speech synthesis engine opened");
  }
}

}  // namespace

const std::shared_ptr<HeldKeyGrabs>& desktop_key_grabs() {
  static const auto held = std::make_shared<HeldKeyGrabs>();
  return held;
}

Status arm_desktop_hotkeys(AppHandle& app, const std::shared_ptr<AppState>& state,
                           const std::shared_ptr<Pipeline>& pipeline) {
  std::shared_ptr<HotkeySlot> slot = pipeline->hotkeys();
  if (!slot) {
    HotkeyServiceDeps deps;
    deps.make_key_source = [] { return make_x11_key_source(desktop_key_grabs()); };
    deps.make_session_events = [] { return make_logind_session_events(); };
    deps.host = std::make_shared<AppHotkeyHost>(app, state);
    deps.handlers = default_handlers(std::make_shared<DeskGrabber>(), [] { clear_engaged_toggle(); });
    slot = std::make_shared<HotkeySlot>(std::move(deps));
    pipeline->set_hotkeys(slot);
  }
  return slot->arm(state->settings().bindings);
}

namespace {

// Arms the hotkeys for the application's state while it lives.
std::function<Status(const std::shared_ptr<Pipeline>&)> hotkey_arming(
    AppHandle& app, const std::shared_ptr<AppState>& state) {
  std::weak_ptr<AppState> weak = state;
  return [handle = &app, weak](const std::shared_ptr<Pipeline>& pipeline) -> Status {
    const auto st = weak.lock();
    if (!st) return Error("the application is shutting down");
    return arm_desktop_hotkeys(*handle, st, pipeline);
  };
}

}  // namespace

BootServices desktop_boot_services(AppHandle& app, const std::shared_ptr<AppState>& state) {
  BootServices services;
  services.make_audio_host = [] { return system_audio(); };
  std::weak_ptr<AppState> weak = state;
  AppHandle* handle = &app;
  services.pipeline_services = [weak, handle] {
    PipelineServices s;
    s.history = [weak]() -> std::shared_ptr<HistoryStore> {
      const auto st = weak.lock();
      return st ? st->history() : nullptr;
    };
    s.dictionary_rules = [weak]() -> std::shared_ptr<const TextRules> {
      const auto st = weak.lock();
      return st ? st->dictionary_rules() : nullptr;
    };
    s.snippet_rules = [weak]() -> std::shared_ptr<const TextRules> {
      const auto st = weak.lock();
      return st ? st->snippet_rules() : nullptr;
    };
    s.events = handle->event_sink();
    Desk& d = desk();
    s.focus = std::shared_ptr<FocusedWindowSource>(d.focus.get(), [](FocusedWindowSource*) {});
    if (d.injection) s.injector = std::make_shared<DeskInjector>(*d.injection);
    s.selection = std::make_shared<DeskGrabber>();
    s.llm_server = std::make_shared<SidecarProbe>();
    s.play_cue = [](const std::optional<std::string>& device, CueKind kind) {
      play_cue(*system_audio(), Clock::real(), device, kind);
    };
    s.clear_engaged_toggle = [] { clear_engaged_toggle(); };
    return s;
  };
  services.make_llm = [](const AppSettings& settings) { return build_llm_backend(settings); };
  services.spawn_capture_worker = [](const std::shared_ptr<Pipeline>& pipeline) {
    if (auto worker = start_capture_worker(pipeline); worker) {
      keep_for_process(std::move(worker).value());
    } else {
      log::error(kLibTarget, "capture worker could not start: " + worker.error().to_string());
    }
  };
  services.arm_hotkeys = hotkey_arming(app, state);
  services.open_tts_engine = install_tts_engine;
  services.warm_tts = [](const std::shared_ptr<Pipeline>& pipeline) {
    const std::shared_ptr<tts::SpeakService> speech = pipeline->speech();
    if (!speech || !speech->engine()) {
      log::info(kTtsTarget, "warm_tts: no voice installed yet — skipping");
      return;
    }
    tts::warm_tts(*speech);
  };
  services.llm_installed = [] { return llm_sidecar::is_installed(); };
  services.prewarm_llm = [] { prewarm_llm_sidecar([] { return llm_sidecar::sidecar().ensure_running(); }); };
  return services;
}

void fill_desktop_service_hooks(commands::ServiceHooks& hooks, AppHandle& app,
                                const std::shared_ptr<AppState>& state) {
  hooks.reload_llm_backend = [](const std::shared_ptr<Pipeline>& pipeline) {
    reload_llm_backend(pipeline->llm_slot(), pipeline->settings());
  };
  hooks.arm_hotkeys = hotkey_arming(app, state);
  hooks.audio_host = system_audio();
  hooks.install_tts_engine = install_tts_engine;
  hooks.foreign_focus = make_x11_foreign_window_focus(Clock::real());
  hooks.make_key_probe = [] { return make_x11_key_grab_probe(desktop_key_grabs()); };
  // Watched for the process's life, from the start: the window the user came from is known when asked.
  static const std::shared_ptr<FocusedWindowSource> user_window = make_x11_user_window_watcher();
  hooks.user_window = user_window;
}

}  // namespace murmelo
