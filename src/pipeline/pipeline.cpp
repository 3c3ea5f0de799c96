#include "pipeline/pipeline.h"

#include <utility>

namespace murmelo {

Pipeline::Pipeline(std::shared_ptr<AudioRecorder> recorder, SettingsReader settings,
                   AsrBackendHandle primary_engine, Clock& clock)
    : recorder_(std::move(recorder)), asr_(std::move(settings), std::move(primary_engine), clock) {
  auto [level_tx, level_rx] = make_bounded<AudioLevel>(kLevelChannelCapacity);
  recorder_->set_level_sender(std::move(level_tx));
  level_rx_ = std::move(level_rx);
}

LevelReceiver Pipeline::take_level_receiver() {
  std::lock_guard lock(level_rx_mutex_);
  return std::exchange(level_rx_, LevelReceiver());
}

TaskHandle<void> reload_asr_backend(const std::shared_ptr<Pipeline>& pipeline) {
  // The slots share the pipeline's lifetime, so the warm-up task keeps the whole pipeline alive.
  return reload_asr_backend(std::shared_ptr<AsrEngineSlots>(pipeline, &pipeline->asr()));
}

}  // namespace murmelo
