// The capture worker and the processing of one finished capture: recognition, the empty-transcript rule,
// text shaping, the clean-up pass, history, the result event, the focus check, injection and the final
// status; the Edit Mode rewrite; and the recognition of a saved recording.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "pipeline/job.h"

namespace murmelo::pipeline {

// Removes a recording when the job that owns it ends, whichever way it ends (a panic included). Empty, it
// does nothing.
class RecordingGuard {
 public:
  // `what` names the recording in the debug line of a failed removal ("sandbox wav").
  RecordingGuard(std::optional<std::filesystem::path> path, const char* what)
      : path_(std::move(path)), what_(what) {}
  ~RecordingGuard();
  RecordingGuard(const RecordingGuard&) = delete;
  RecordingGuard& operator=(const RecordingGuard&) = delete;

  void arm(std::filesystem::path path) { path_ = std::move(path); }

 private:
  std::optional<std::filesystem::path> path_;
  const char* what_;
};

// What the worker learns of a job while it runs, for the report after a panic.
struct JobProgress {
  bool history_row = false;  // a history row holds this job's recording or text
};

struct ShapedText {
  std::string text;
  bool dropped = false;  // a spoken command cancelled the utterance
};

// Spoken editing commands (when enabled), then the dictionary rules and the snippets when given.
ShapedText postprocess_transcript(const std::string& transcript, bool voice_commands_enabled,
                                  const text::TextRules* dictionary_rules,
                                  const text::TextRules* snippet_rules);

// Sends the "waking up" status when the built-in language-model server will have to start first.
void notify_llm_warming(const JobServices& s, settings::LlmRuntime runtime, uint64_t generation);

// The window the capture began in has lost the focus. A capture that began with no window never counts as
// moved; no focused window now counts as moved.
bool focus_changed_since_capture(const JobServices& s, const std::optional<hotkeys::FocusedApp>& captured);

// Deletes the pending row and its recording, and tells the windows.
void cleanup_pending_row(const JobServices& s, std::optional<int64_t> row);

// Turns one finished capture into text and delivers it. `progress` is kept up to date for the worker.
void process_job(const JobServices& s, CaptureJob job, JobProgress& progress);

// One job under the worker's panic guard: a job that throws is logged and reported once (while it is still
// the current one), and the worker goes on.
void run_job_guarded(const JobServices& s, CaptureJob job);

// The worker loop: one job at a time, in order, each under a panic guard; ends when the channel closes.
void capture_worker(JobReceiver jobs, const JobServices& s);

struct TranscribedText {
  std::string raw;      // the ladder's text as it came
  std::string cleaned;  // after the dictionary, the snippets and the clean-up pass
};

// A saved recording through today's engine, rules and clean-up; no spoken commands, no events.
core::Result<TranscribedText> transcribe_samples(const JobServices& s, std::vector<float> samples,
                                                 uint32_t rate_hz);

}  // namespace murmelo::pipeline
