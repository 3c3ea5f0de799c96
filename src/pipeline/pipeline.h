// The one pipeline object, shared by reference counting: it owns the application's recorder, the level
// channel between the recorder's captures and the level forwarder, and the speech engine with its cached
// fallback.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "asr/backend.h"
#include "audio/recorder.h"

namespace murmelo {

class Pipeline final : public AsrFallbackSource {
 public:
  // Creates the level channel (capacity 256) and installs its sending end in `recorder`. The settings
  // `settings` reads decide which engines load.
  Pipeline(std::shared_ptr<AudioRecorder> recorder, SettingsReader settings, AsrBackendHandle primary_engine,
           Clock& clock = Clock::real());

  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // The application's one recorder, for as long as the pipeline exists.
  const std::shared_ptr<AudioRecorder>& recorder() const { return recorder_; }

  // The level channel's receiving end, for the level forwarder. The first call takes it; later calls get a
  // receiver of no channel.
  LevelReceiver take_level_receiver();

  // The engine slot and the fallback slot.
  AsrEngineSlots& asr() { return asr_; }
  AsrBackendHandle asr_engine() const { return asr_.engine(); }
  std::optional<AsrBackendHandle> prepare_asr_fallback() override { return asr_.prepare_asr_fallback(); }

 private:
  std::shared_ptr<AudioRecorder> recorder_;
  std::mutex level_rx_mutex_;
  LevelReceiver level_rx_;
  AsrEngineSlots asr_;
};

// Loads the selected model into the pipeline's engine slot, empties the fallback cache and warms the new
// engine on the task pool; the warm-up keeps the pipeline alive. Dropping the handle changes nothing.
TaskHandle<void> reload_asr_backend(const std::shared_ptr<Pipeline>& pipeline);

}  // namespace murmelo
