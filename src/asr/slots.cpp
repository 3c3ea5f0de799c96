// The pipeline's speech engines: the primary engine of the selected model and the cached fallback engine
// of another architecture, with reload and warm-up.
#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "asr/backend.h"
#include "core/log.h"

namespace murmelo::asr {

AsrEngineSlots::AsrEngineSlots(settings::SettingsReader settings, AsrBackendHandle primary,
                               core::Clock& clock, core::BlockingPool& pool, ModelLoadListener on_load)
    : settings_(std::move(settings)),
      clock_(clock),
      pool_(pool),
      engine_(std::move(primary)),
      on_load_(std::move(on_load)) {}

// Returns a copy of the handle, so the caller's engine stays alive even if a reload swaps the slot
// right afterwards.
AsrBackendHandle AsrEngineSlots::engine() const {
  std::shared_lock lock(engine_mutex_);
  return engine_;
}

// Returns the cached fallback or loads one, and nothing when no candidate is installed or the
// loaded one is not ready. Loading runs without a lock, so two callers may both load; the later
// one to finish stays in the cache.
std::optional<AsrBackendHandle> AsrEngineSlots::prepare_asr_fallback() {
  // The handle is a temporary and the view is also stored in the cache, so `name()` must return
  // text that outlives the engine.
  const std::string_view primary_name = engine()->name();
  {
    std::shared_lock lock(fallback_mutex_);
    // A fallback is reused only for the primary it was prepared for; under another name it is
    // replaced below.
    if (fallback_ && fallback_->primary_name == primary_name) return fallback_->engine;
  }

  // The choice follows the selected model, not the engine in the slot (the placeholder while downloading).
  const settings::AppSettings settings = settings_();
  std::optional<settings::AsrModel> chosen;
  // The candidates are tried in order and the first installed one wins.
  for (settings::AsrModel candidate : asr_fallback_candidates(settings.selected_model)) {
    if (bundle_installed(candidate)) {
      chosen = candidate;
      break;
    }
  }
  if (!chosen) return std::nullopt;

  AsrBackendHandle fallback = load_backend(*chosen, settings.languages, pool_);
  if (!fallback->is_ready()) return std::nullopt;
  core::log::info(kPipelineLogTarget, fmt::format("asr recovery: prepared fallback backend {} for primary {}",
                                                  fallback->name(), primary_name));
  // Declared outside the locked block so that the replaced fallback is destroyed after the mutex
  // is released.
  std::optional<CachedFallback> old;
  {
    std::unique_lock lock(fallback_mutex_);
    old = std::exchange(fallback_, CachedFallback{primary_name, fallback});
  }
  return fallback;
}

// Loads the new engine before taking the lock, so callers of `engine()` keep getting the old one
// meanwhile. The cached fallback goes too, because it was built with the languages of earlier
// settings.
void AsrEngineSlots::replace_engine_from_settings() {
  const settings::AppSettings settings = settings_();
  AsrBackendHandle fresh = load_backend(settings.selected_model, settings.languages, pool_);
  {
    std::unique_lock lock(engine_mutex_);
    engine_.swap(fresh);
  }
  // A load of the engine that left is no longer the primary engine's: nothing needs to wait for it.
  end_load(fresh);
  // `fresh` now holds the old engine, released after the lock; the same for the old fallback below.
  std::optional<CachedFallback> old;
  {
    std::unique_lock lock(fallback_mutex_);
    old = std::exchange(fallback_, std::nullopt);
  }
}

// Blocks until the warm-up has finished. The local handle keeps this engine alive if a reload
// replaces it meanwhile.
void AsrEngineSlots::warm_asr() {
  const AsrBackendHandle backend = engine();
  if (!backend->is_ready()) {
    core::log::info(kPipelineLogTarget, "warm_asr: backend not ready (model not downloaded yet) — skipping");
    return;
  }
  // The stub has no model to load, so the listener hears nothing about it.
  const bool loads = backend->name() != StubBackend::kName;
  if (loads) begin_load(backend);
  const core::Clock::Instant started = clock_.now();
  const core::Status warmed = backend->warm_up().take();
  // Comes before the failure check: a failed load must also end, or `wait_until_loaded` would
  // never return.
  if (loads) end_load(backend);
  if (!warmed) {
    core::log::warn(kPipelineLogTarget, fmt::format("warm_asr failed: {}", warmed.error().to_string()));
    return;
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - started);
  core::log::info(kPipelineLogTarget,
                  fmt::format("warm_asr: {} ready in {} ms", backend->name(), elapsed.count()));
}

// The engine's address serves only to identify the load. The listener is called after the lock is
// released, so it can call `model_loading` without deadlock.
void AsrEngineSlots::begin_load(const AsrBackendHandle& engine) {
  {
    std::lock_guard lock(load_mutex_);
    loading_ = engine.get();
  }
  if (on_load_) on_load_(true, engine->name());
}

// Ends the load only if it is still this engine's. If a reload has ended A's load and B's has
// begun, A's late call finds B here and returns, so waiters keep waiting for B and the listener is
// not told twice about A.
void AsrEngineSlots::end_load(const AsrBackendHandle& engine) {
  {
    std::lock_guard lock(load_mutex_);
    if (loading_ != engine.get()) return;
    loading_ = nullptr;
  }
  load_ended_.notify_all();
  if (on_load_) on_load_(false, engine->name());
}

bool AsrEngineSlots::model_loading() const {
  std::lock_guard lock(load_mutex_);
  return loading_ != nullptr;
}

// Returns at once when nothing is loading, and also after a failed load, so a return does not mean
// the engine is usable.
void AsrEngineSlots::wait_until_loaded() const {
  std::unique_lock lock(load_mutex_);
  load_ended_.wait(lock, [this] { return loading_ == nullptr; });
}

// The swap is done on the caller's thread before this returns; only the warm-up is left to the
// task, whose copy of the pointer keeps the slots alive.
core::TaskHandle<void> reload_asr_backend(std::shared_ptr<AsrEngineSlots> slots, core::TaskPool& tasks) {
  slots->replace_engine_from_settings();
  return tasks.spawn([slots = std::move(slots)] { slots->warm_asr(); });
}

}  // namespace murmelo::asr
