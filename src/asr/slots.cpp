// The pipeline's speech engines: the primary engine of the selected model and the cached fallback engine
// of another architecture, with reload and warm-up.
#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "asr/backend.h"
#include "core/log.h"

namespace murmelo::asr {

AsrEngineSlots::AsrEngineSlots(settings::SettingsReader settings, AsrBackendHandle primary,
                               core::Clock& clock, core::BlockingPool& pool)
    : settings_(std::move(settings)), clock_(clock), pool_(pool), engine_(std::move(primary)) {}

AsrBackendHandle AsrEngineSlots::engine() const {
  std::shared_lock lock(engine_mutex_);
  return engine_;
}

std::optional<AsrBackendHandle> AsrEngineSlots::prepare_asr_fallback() {
  const std::string_view primary_name = engine()->name();
  {
    std::shared_lock lock(fallback_mutex_);
    if (fallback_ && fallback_->primary_name == primary_name) return fallback_->engine;
  }

  // The choice follows the selected model, not the engine in the slot (the placeholder while downloading).
  const settings::AppSettings settings = settings_();
  std::optional<settings::AsrModel> chosen;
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
  std::optional<CachedFallback> old;
  {
    std::unique_lock lock(fallback_mutex_);
    old = std::exchange(fallback_, CachedFallback{primary_name, fallback});
  }
  return fallback;
}

void AsrEngineSlots::replace_engine_from_settings() {
  const settings::AppSettings settings = settings_();
  AsrBackendHandle fresh = load_backend(settings.selected_model, settings.languages, pool_);
  {
    std::unique_lock lock(engine_mutex_);
    engine_.swap(fresh);
  }
  // `fresh` now holds the old engine, released after the lock; the same for the old fallback below.
  std::optional<CachedFallback> old;
  {
    std::unique_lock lock(fallback_mutex_);
    old = std::exchange(fallback_, std::nullopt);
  }
}

void AsrEngineSlots::warm_asr() {
  const AsrBackendHandle backend = engine();
  if (!backend->is_ready()) {
    core::log::info(kPipelineLogTarget, "warm_asr: backend not ready (model not downloaded yet) — skipping");
    return;
  }
  const core::Clock::Instant started = clock_.now();
  const core::Status warmed = backend->warm_up().take();
  if (!warmed) {
    core::log::warn(kPipelineLogTarget, fmt::format("warm_asr failed: {}", warmed.error().to_string()));
    return;
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - started);
  core::log::info(kPipelineLogTarget,
                  fmt::format("warm_asr: {} ready in {} ms", backend->name(), elapsed.count()));
}

core::TaskHandle<void> reload_asr_backend(std::shared_ptr<AsrEngineSlots> slots, core::TaskPool& tasks) {
  slots->replace_engine_from_settings();
  return tasks.spawn([slots = std::move(slots)] { slots->warm_asr(); });
}

}  // namespace murmelo::asr
