/*
 * Wires the X11, audio, language-model and speech parts into the one object that start-up and the
 * commands call. Many methods hand straight over to a free function elsewhere; what is decided
 * here is ownership and timing. The application state is held weakly and locked when needed, while
 * the views and grabbers given away hold this object strongly. The X11 desk is opened by the first
 * caller of desk(), and without a clipboard it stays partly empty, which its users test for. One
 * shared record of held key grabs links the hotkey source with the key probe.
 */
#include "app/desktop_services.h"

#include "app/overlay_watchdog.h"
#include "app/warmup.h"
#include "audio/cue_playback.h"
#include "commands/settings_commands.h"
#include "core/log.h"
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

namespace murmelo::app {
namespace {

constexpr char kLibTarget[] = "murmelo_lib";
constexpr char kTtsTarget[] = "murmelo_lib::services::tts";

}  // namespace

// The X11 desktop the injection works with.
struct DesktopServices::Desk {
  // The clipboard, synths and focus source are declared before the injection built from them, so
  // they are destroyed after it. The two optionals stay empty when the clipboard could not be
  // opened.
  std::unique_ptr<platform::Clipboard> clipboard;
  hotkeys::Synthesisers synths{[] { return platform::make_x11_input_synth(); }};
  std::unique_ptr<platform::FocusedWindowSource> focus = platform::make_x11_focused_window();
  std::optional<hotkeys::InjectionDesk> injection;
  std::optional<pipeline::DeskInjector> injector;
};

namespace {

// Answers text requests from its own copy of the injection desk, with nullopt when there is none.
// The strong `owner` reference is there for lifetime alone: it keeps the X11 parts behind that
// copy open as long as the grabber exists.
class DeskGrabber final : public hotkeys::TextGrabber {
 public:
  // `desk` is kept open by the services that own it.
  DeskGrabber(std::shared_ptr<void> owner, const std::optional<hotkeys::InjectionDesk>& desk)
      : owner_(std::move(owner)), desk_(desk) {}
  std::optional<std::string> capture_selection() override {
    return desk_ ? hotkeys::capture_selection(*desk_) : std::nullopt;
  }
  std::optional<std::string> read_clipboard_text() override {
    return desk_ ? hotkeys::read_clipboard_text(*desk_) : std::nullopt;
  }

 private:
  std::shared_ptr<void> owner_;
  std::optional<hotkeys::InjectionDesk> desk_;
};

// The hotkeys' view of the application: the pipeline once built, and the overlay brought up off the
// hook's thread.
class AppHotkeyHost final : public hotkeys::HotkeyHost {
 public:
  // `tasks` is kept by reference, so the pool must outlive this host.
  AppHotkeyHost(std::shared_ptr<AppHandle> app, std::weak_ptr<commands::AppState> state,
                core::TaskPool& tasks)
      : app_(std::move(app)), state_(std::move(state)), tasks_(tasks) {}
  std::shared_ptr<hotkeys::HotkeyPipeline> pipeline() override {
    // Locked on each call, so a hotkey that fires during shutdown gets null instead of touching a
    // destroyed state. Callers have to accept null.
    const auto state = state_.lock();
    return state ? state->pipeline() : nullptr;
  }
  void request_overlay() override {
    // The task captures its own reference to the application and not this host, so it can still
    // run after the host is gone.
    tasks_.spawn([app = app_] { app->ensure_overlay_window(); }).abandon();
  }

 private:
  std::shared_ptr<AppHandle> app_;
  std::weak_ptr<commands::AppState> state_;
  core::TaskPool& tasks_;
};

}  // namespace

std::shared_ptr<DesktopServices> DesktopServices::create(std::shared_ptr<AppHandle> app,
                                                         std::shared_ptr<commands::AppState> state,
                                                         Options options, core::TaskPool& tasks) {
  // The constructor is private, so std::make_shared cannot reach it. The object must be owned by a
  // shared_ptr from the beginning, because hooks(), pipeline_services() and arm_hotkeys() call
  // shared_from_this().
  return std::shared_ptr<DesktopServices>(
      new DesktopServices(std::move(app), std::move(state), std::move(options), tasks));
}

DesktopServices::DesktopServices(std::shared_ptr<AppHandle> app, std::shared_ptr<commands::AppState> state,
                                 Options options, core::TaskPool& tasks)
    : app_(std::move(app)),
      state_(std::move(state)),
      options_(std::move(options)),
      tasks_(tasks),
      audio_(platform::make_system_audio_host()),
      foreign_focus_(platform::make_x11_foreign_window_focus(core::Clock::real())),
      user_window_(platform::make_x11_user_window_watcher()) {}

// Defaulted here because the unique_ptr to Desk can be destroyed only where Desk is a complete
// type.
DesktopServices::~DesktopServices() = default;

DesktopServices::Desk& DesktopServices::desk() {
  // Concurrent first callers wait here until one of them has built the desk. A failed clipboard
  // still counts as built: desk_ is set without injection and injector, and the clipboard is not
  // tried again.
  std::call_once(desk_once_, [this] {
    auto made = std::make_unique<Desk>();
    if (auto clipboard = platform::make_x11_clipboard(); clipboard) {
      made->clipboard = std::move(clipboard).value();
      // The desk is already on the heap when the injection is made over its parts, so moving
      // `made` into desk_ leaves their addresses unchanged.
      made->injection.emplace(hotkeys::InjectionDesk{*made->clipboard, made->synths, *made->focus});
      made->injector.emplace(*made->injection);
    } else {
      core::log::warn(kLibTarget, "clipboard unavailable: " + clipboard.error().to_string());
    }
    desk_ = std::move(made);
  });
  return *desk_;
}

commands::ServiceHooks DesktopServices::hooks() {
  commands::ServiceHooks hooks;
  // A strong reference: whoever keeps the hooks keeps these services. The way back through state_
  // is weak, so a state that stores its hooks does not form an ownership cycle with them.
  hooks.control = shared_from_this();
  hooks.autostart = options_.autostart;
  hooks.is_dev_build = options_.is_dev_build;
  hooks.audio_host = audio_;
  hooks.foreign_focus = foreign_focus_;
  hooks.user_window = user_window_;
  hooks.tasks = &tasks_;
  return hooks;
}

std::optional<pipeline::PipelineServices> DesktopServices::pipeline_services() {
  std::shared_ptr<DesktopServices> self = shared_from_this();
  // The three lookups below capture the weak pointer and lock it per call, so each asks the state
  // as it is at that moment and gives null once it is gone.
  std::weak_ptr<commands::AppState> weak = state_;
  pipeline::PipelineServices s;
  s.history = [weak]() -> std::shared_ptr<history::HistoryStore> {
    const auto st = weak.lock();
    return st ? st->history() : nullptr;
  };
  s.dictionary_rules = [weak]() -> std::shared_ptr<const text::TextRules> {
    const auto st = weak.lock();
    return st ? st->dictionary_rules() : nullptr;
  };
  s.snippet_rules = [weak]() -> std::shared_ptr<const text::TextRules> {
    const auto st = weak.lock();
    return st ? st->snippet_rules() : nullptr;
  };
  s.events = app_->event_sink();
  Desk& d = desk();
  // The desk's parts are handed out as views that keep these services, their owner, alive.
  s.focus = std::shared_ptr<platform::FocusedWindowSource>(self, d.focus.get());
  // Left null when the desk has no clipboard. The other services are still handed out, and the
  // grabber below then answers nullopt.
  if (d.injector) s.injector = std::shared_ptr<pipeline::Injector>(self, &*d.injector);
  s.selection = std::make_shared<DeskGrabber>(self, d.injection);
  s.llm_server = std::make_shared<pipeline::SidecarProbe>();
  // Captures the audio host alone, so this callback by itself does not hold the services or the
  // desk.
  s.play_cue = [audio = audio_](const std::optional<std::string>& device, audio::CueKind kind) {
    audio::play_cue(*audio, core::Clock::real(), device, kind);
  };
  s.clear_engaged_toggle = [] { hotkeys::clear_engaged_toggle(); };
  return s;
}

llm::LlmBackendHandle DesktopServices::make_llm(const settings::AppSettings& settings) {
  return llm::build_llm_backend(settings);
}

void DesktopServices::spawn_capture_worker(const std::shared_ptr<pipeline::Pipeline>& pipeline) {
  // A started worker is handed over for the life of the process, so nothing here joins it. A
  // failed start is logged and the caller is not told.
  if (auto worker = pipeline::start_capture_worker(pipeline); worker) {
    core::keep_for_process(std::move(worker).value());
  } else {
    core::log::error(kLibTarget, "capture worker could not start: " + worker.error().to_string());
  }
}

void DesktopServices::warm_tts(const std::shared_ptr<pipeline::Pipeline>& pipeline) {
  const std::shared_ptr<tts::SpeakService> speech = pipeline->speech();
  // Either no speech service is on the pipeline, or it has no engine, as install_tts_engine() can
  // leave it. The engine therefore has to be installed before this call for the warm-up to happen.
  if (!speech || !speech->engine()) {
    core::log::info(kTtsTarget, "warm_tts: no voice installed yet — skipping");
    return;
  }
  tts::warm_tts(*speech);
}

bool DesktopServices::llm_installed() { return llm::sidecar::is_installed(); }

void DesktopServices::prewarm_llm() {
  prewarm_llm_sidecar([] { return llm::sidecar::sidecar().ensure_running(); });
}

void DesktopServices::spawn_overlay_watchdog() {
  // The app:: prefix is needed, since the bare name would find this method instead of the free
  // function. With the option off, the first heartbeat grace is not set here either.
  if (options_.watch_overlay) app::spawn_overlay_watchdog(app_);
}

void DesktopServices::apply_autostart(bool auto_start_on_login) {
  commands::apply_autostart(hooks(), auto_start_on_login);
}

void DesktopServices::reload_llm_backend(const std::shared_ptr<pipeline::Pipeline>& pipeline) {
  llm::reload_llm_backend(pipeline->llm_slot(), pipeline->settings());
}

core::Status DesktopServices::arm_hotkeys(const std::shared_ptr<pipeline::Pipeline>& pipeline) {
  const std::shared_ptr<commands::AppState> state = state_.lock();
  if (!state) return core::Error("the application is shutting down");
  // The builder captures locals by reference, so it must run within this call. Once the slot
  // exists, a later arm reuses it and goes straight to arm() below.
  std::shared_ptr<hotkeys::HotkeySlot> slot = pipeline->hotkeys_or_make([&] {
    hotkeys::HotkeyServiceDeps deps;
    // A factory, so the slot decides when the X11 source is made. Each source gets the same grab
    // record that make_key_probe() passes to the probe.
    deps.make_key_source = [grabs = key_grabs_] { return platform::make_x11_key_source(grabs); };
    deps.make_session_events = [] { return platform::make_logind_session_events(); };
    // Gets the weak state_ and not the locked `state`: the state leads to the pipeline and the
    // pipeline to this slot, so a strong reference could close a cycle.
    deps.host = std::make_shared<AppHotkeyHost>(app_, state_, tasks_);
    deps.handlers =
        hotkeys::default_handlers(std::make_shared<DeskGrabber>(shared_from_this(), desk().injection),
                                  [] { hotkeys::clear_engaged_toggle(); });
    return std::make_shared<hotkeys::HotkeySlot>(std::move(deps));
  });
  // The bindings are read once this arm's turn has come, so the last arm applies the newest record.
  return slot->arm([state] { return state->settings().bindings; });
}

void DesktopServices::install_tts_engine(const std::shared_ptr<pipeline::Pipeline>& pipeline) {
  std::shared_ptr<tts::SpeakService> speech = pipeline->speech();
  // An existing speech service is kept and just its engine replaced; otherwise one is installed
  // first. When no engine opens, the service stays as it is and nothing is logged here.
  if (!speech) speech = pipeline::install_speak_service(pipeline);
  if (auto engine = tts::open_tts_engine(settings::data_dir(), audio_)) {
    speech->set_engine(std::move(engine));
    core::log::info(kTtsTarget, "speech synthesis engine opened");
  }
}

std::unique_ptr<platform::KeyGrabProbe> DesktopServices::make_key_probe() {
  return platform::make_x11_key_grab_probe(key_grabs_);
}

}  // namespace murmelo::app
