/*
 * Runs one saved recording through recognition again, handing the row read, the WAV load and the
 * final write to the blocking pool and waiting for each in turn. The write comes last, after the
 * checks and the recognition, so an earlier failure returns with the row's texts untouched. Errors
 * from these steps are flattened to their full text before they reach the caller.
 */
#include "commands/retranscribe.h"

#include <memory>
#include <optional>
#include <utility>

#include "commands/history.h"
#include "commands/map_join_error.h"
#include "core/pool.h"
#include "history/history.h"
#include "pipeline/capture_job.h"
#include "pipeline/pipeline.h"
#include "pipeline/recording_wav.h"
#include "pipeline/retranscribe.h"

namespace murmelo::commands {
namespace {

constexpr char kPipelineNotInitialized[] = "pipeline not initialized";
constexpr char kEntryGone[] = "that entry no longer exists";
constexpr char kNoRecording[] = "there's no saved recording for this entry";
constexpr char kRecordingMissing[] = "the recording file is missing from disk";

// One error line in its full form.
core::Error flat(const core::Error& e) { return core::Error(e.to_string()); }

}  // namespace

core::Result<std::string> retranscribe_history_entry(AppState& state, std::int64_t id,
                                                     core::BlockingPool& pool) {
  // Held until the function returns, so a second request for the same id is refused even while the
  // new texts are being written.
  std::optional<pipeline::RetranscribeGuard> guard = pipeline::RetranscribeGuard::acquire(id);
  if (!guard) return core::Error(kAlreadyRetranscribing);
  std::shared_ptr<history::HistoryStore> store = state.history();
  if (!store) return core::Error(kHistoryNotReady);
  std::shared_ptr<pipeline::Pipeline> pipeline = state.pipeline();
  if (!pipeline) return core::Error(kPipelineNotInitialized);

  core::Result<std::optional<history::HistoryEntry>> row =
      map_join_error(pool.spawn([store, id] { return history::get(*store, id); }).wait());
  // Two layers to check: the outer result fails when the read does, an empty optional inside it
  // means no such row.
  if (!row) return flat(row.error());
  if (!row->has_value()) return core::Error(kEntryGone);
  if (!(*row)->audio_path) return core::Error(kNoRecording);
  const std::string path = *(*row)->audio_path;
  if (!pipeline::recording_exists(path)) return core::Error(kRecordingMissing);

  core::Result<pipeline::RecordingSamples> audio =
      map_join_error(pool.spawn([path] { return pipeline::load_recording_wav(path); }).wait());
  if (!audio) return flat(audio.error());

  core::Result<pipeline::TranscribedText> text =
      pipeline::transcribe_samples(pipeline->job_services(), std::move(audio->samples), audio->rate_hz);
  if (!text) return flat(text.error());

  // Both texts are copied into the job, because the cleaned one is still needed for the return
  // below.
  core::Status updated = map_join_error(pool.spawn([store, id, raw = text->raw, cleaned = text->cleaned] {
                                              return history::update_transcript(*store, id, raw, cleaned);
                                            })
                                            .wait());
  if (!updated) return flat(updated.error());
  return std::move(text->cleaned);
}

}  // namespace murmelo::commands
