#include "app/warmup.h"

#include "core/log.h"
#include "pipeline/pipeline.h"

namespace murmelo {

void startup_warmup(const std::shared_ptr<Pipeline>& pipeline,
                    const std::function<void(const std::shared_ptr<Pipeline>&)>& warm_tts) {
  pipeline->asr().warm_asr();
  if (warm_tts) {
    warm_tts(pipeline);
  } else {
    log::info("murmelo_lib::services::tts", "warm_tts: no voice installed yet — skipping");
  }
}

}  // namespace murmelo
