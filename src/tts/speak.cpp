#include "tts/speak.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/log.h"
#include "core/unicode.h"
#include "tts/log_targets.h"
#include "tts/synthesis.h"
#include "tts/text_prep.h"

namespace murmelo::tts {
namespace {

std::string first_language(const settings::AppSettings& settings) {
  return settings.languages.empty() ? std::string("en") : settings.languages.front();
}

core::Clock::Duration seconds_to_duration(float seconds) {
  return std::chrono::duration_cast<core::Clock::Duration>(std::chrono::duration<double>(seconds));
}

// The speaking flag follows the speech at once, so Esc stops exactly what plays and the cues know when to
// keep quiet; the status is shown unless a capture records, which owns the status then.
void show_status(SpeakHost& host, SpeakStatus status, std::optional<std::string> message = std::nullopt) {
  host.set_speaking(status == SpeakStatus::Speaking);
  if (host.capture_recording()) return;
  host.send_status(status, std::move(message));
}

// The status side of a failed utterance. The speech in progress is stopped as well, so that nothing plays
// on under an idle status that Esc would no longer stop. An utterance that something newer has overtaken
// leaves the output and the status to it; while a capture records, the capture owns the status.
core::Error fail_utterance(SpeakService& service, TtsEngine& engine, uint64_t generation, core::Error error) {
  if (!engine.stop_playback_if([&] { return service.generation() == generation; })) return error;
  show_status(service.host(), SpeakStatus::Idle);
  return error;
}

}  // namespace

std::string_view speak_status_name(SpeakStatus status) {
  switch (status) {
    case SpeakStatus::Idle:
      return "idle";
    case SpeakStatus::Speaking:
      return "speaking";
    case SpeakStatus::Error:
      return "error";
  }
  return "idle";
}

float ceiling_seconds(size_t text_bytes) {
  const float length = static_cast<float>(text_bytes);
  return std::min(std::max(length / 12.0f, 10.0f), 600.0f) * 2.0f + 10.0f;
}

float effective_volume(float volume) { return std::isfinite(volume) ? std::clamp(volume, 0.0f, 1.0f) : 1.0f; }

float effective_pace(float pace) { return std::isfinite(pace) ? std::clamp(pace, 0.5f, 2.0f) : 1.0f; }

SpeakService::SpeakService(std::shared_ptr<SpeakHost> host, core::Clock& clock, core::BlockingPool& pool)
    : host_(std::move(host)), clock_(clock), pool_(pool) {}

std::shared_ptr<TtsEngine> SpeakService::engine() const {
  std::shared_lock lock(engine_mutex_);
  return engine_;
}

void SpeakService::set_engine(std::shared_ptr<TtsEngine> engine) {
  std::shared_ptr<TtsEngine> previous;
  {
    std::unique_lock lock(engine_mutex_);
    previous = std::exchange(engine_, std::move(engine));
  }
  // The old engine goes with its last user; its stream, if still playing, closes then.
}

void SpeakService::stop_playback() {
  std::shared_lock lock(engine_mutex_);
  if (engine_) engine_->stop_playback();
}

void SpeakService::stop_speech() {
  // The generation moves first: the stopped utterance's watchdog, woken by the stop, then ends without a
  // status, and an utterance still being opened sees it when it installs its output.
  advance_generation();
  stop_playback();
  show_status(*host_, SpeakStatus::Idle);
}

core::Result<UtteranceHandle> speak_task(SpeakService& service, std::string_view text) {
  SpeakHost& host = service.host();
  const std::shared_ptr<TtsEngine> engine = service.engine();
  if (!engine) {
    show_status(host, SpeakStatus::Error, std::string(kNoVoiceMessage));
    return core::Error(kTtsUnavailable);
  }

  const settings::AppSettings settings = host.settings();
  const std::string language = first_language(settings);
  const int32_t voice = voice_for_language(settings.tts_voice_by_language, settings.tts_voice, language);
  engine->set_volume(effective_volume(settings.tts_volume));
  engine->set_output_device(settings.tts_output_device);

  UtteranceHandle handle;
  handle.generation = service.advance_generation();
  handle.ceiling_seconds = ceiling_seconds(text.size());
  handle.finished = std::make_shared<std::atomic<bool>>(false);

  show_status(host, SpeakStatus::Speaking);

  const std::string trimmed = core::unicode::trim(text);
  if (trimmed.empty()) {
    engine->stop_playback_if([&] { return service.generation() == handle.generation; });
    handle.finished->store(true);
    return handle;
  }
  if (!engine->tts_bundle_present()) {
    return fail_utterance(
        service, *engine, handle.generation,
        core::Error(fmt::format("TTS bundle missing — download a voice (expected files under {})",
                                core::path_text(engine->model_folder()))));
  }
  core::Result<std::shared_ptr<TtsModels>> models = engine->load_tts_models();
  if (!models) return fail_utterance(service, *engine, handle.generation, std::move(models).error());

  const std::string_view voice_name = TTS_VOICES[static_cast<size_t>(std::clamp(voice, 0, 9))].name;
  const std::filesystem::path style_path = voice_style_path(engine->style_folder(), voice_name);
  const std::string code = tts_language_code(language);
  const float pace = effective_pace(settings.tts_pace);

  const auto still_newest = [&] { return service.generation() == handle.generation; };
  engine->stop_playback_if(still_newest);
  core::Result<OpenedOutput> output = engine->open_output(handle.stop, handle.finished);
  if (!output) return fail_utterance(service, *engine, handle.generation, std::move(output).error());

  core::Result<std::shared_ptr<const VoiceStyle>> style = engine->load_voice_style(style_path);
  if (!style) {
    core::log::warn(audio::kTtsLogTarget,
                    fmt::format("tts: voice style load failed: {}", style.error().to_string()));
    // Nothing would play: end the utterance now rather than leave "speaking" up until the ceiling.
    output->stream.reset();
    return fail_utterance(service, *engine, handle.generation, std::move(style).error());
  }

  SynthesisInputs inputs;
  inputs.text = trimmed;
  inputs.language = code;
  inputs.start = service.clock().now();
  inputs.models = std::move(models).value();
  inputs.stop = handle.stop;
  inputs.player = output->player;
  inputs.style = std::move(style).value();
  inputs.device_rate = static_cast<int32_t>(output->config.rate_hz);
  inputs.pace = pace;
  spawn_synthesis(std::move(inputs), service.clock(), service.pool());

  // Checked under the playback lock, against which stop_speech advances the generation before it stops:
  // an utterance overtaken while it was being opened never plays on unseen.
  engine->install_playback(TtsPlayback{std::move(output->stream), handle.stop, std::move(output->player)},
                           still_newest);
  return handle;
}

void speak_monitor(const std::shared_ptr<SpeakService>& service, const UtteranceHandle& handle) {
  core::Clock& clock = service->clock();
  const core::Clock::Instant start = clock.now();
  const core::Clock::Duration ceiling = seconds_to_duration(handle.ceiling_seconds);
  bool past_ceiling = false;
  if (!handle.stop.is_cancelled()) {
    for (;;) {
      if (handle.finished->load(std::memory_order_acquire)) break;
      if (clock.now() - start > ceiling) {
        core::log::warn(audio::kTtsLogTarget, fmt::format("tts monitor hit its {}s ceiling — forcing idle",
                                                          handle.ceiling_seconds));
        past_ceiling = true;
        break;
      }
      clock.sleep_for(kMonitorPoll, &handle.stop);
      if (handle.stop.is_cancelled()) break;
    }
  }
  const auto still_newest = [&] { return service->generation() == handle.generation; };
  if (!still_newest()) return;
  if (past_ceiling) {
    // Idle must mean silent: sound left playing under it could no longer be stopped with Esc.
    if (const std::shared_ptr<TtsEngine> engine = service->engine()) {
      if (!engine->stop_playback_if(still_newest)) return;
    }
  }
  show_status(service->host(), SpeakStatus::Idle);
}

core::Status speak(const std::shared_ptr<SpeakService>& service, std::string_view text) {
  const std::string copy(text);
  if (core::unicode::trim(copy).empty()) return {};
  MURMELO_TRY_ASSIGN(UtteranceHandle handle, speak_task(*service, copy));
  core::TaskHandle<void> watchdog =
      service->pool().spawn([service, handle = std::move(handle)] { speak_monitor(service, handle); });
  watchdog.abandon();
  return {};
}

void warm_tts(SpeakService& service) {
  const std::shared_ptr<TtsEngine> engine = service.engine();
  if (!engine) {
    core::log::info(audio::kTtsLogTarget, "warm_tts: no voice installed yet — skipping");
    return;
  }
  const settings::AppSettings settings = service.host().settings();
  const int32_t voice =
      voice_for_language(settings.tts_voice_by_language, settings.tts_voice, first_language(settings));
  const core::Clock::Instant start = service.clock().now();
  const core::Status warmed = [&]() -> core::Status {
    if (!engine->tts_bundle_present()) return core::Error("TTS bundle missing");
    MURMELO_TRY_STATUS(engine->load_tts_models());
    MURMELO_TRY_STATUS(engine->load_voice_style(
        voice_style_path(engine->style_folder(), TTS_VOICES[static_cast<size_t>(voice)].name)));
    return {};
  }();
  if (!warmed) {
    core::log::warn(audio::kTtsLogTarget, fmt::format("warm_tts failed: {}", warmed.error().to_string()));
    return;
  }
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(service.clock().now() - start).count();
  core::log::info(audio::kTtsLogTarget, fmt::format("warm_tts: voice ready in {} ms", ms));
}

}  // namespace murmelo::tts
