/*
 * Takes finished captures one at a time from a channel and turns each into text that is stored,
 * announced and pasted, or into a rewrite of the selected text in Edit Mode. capture_worker hands
 * a job to run_job_guarded, which calls process_job and keeps the JobProgress outside the try
 * block so that the failure report can still read it. In process_job the stages run in a fixed
 * order, from recognition through shaping, clean-up and history to injection, and the cancel flag
 * is read between them. transcribe_samples shares the recognition and the rules but returns the
 * text instead of delivering it.
 */
#include "pipeline/capture_job.h"

#include <chrono>
#include <exception>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "asr/ladder.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/panic.h"
#include "core/unicode.h"
#include "history/history.h"
#include "hotkeys/injection.h"
#include "llm/cleanup.h"
#include "llm/prompts.h"
#include "text/dictionary.h"
#include "text/snippets.h"
#include "text/voice_commands.h"

namespace murmelo::pipeline {
namespace {

using std::chrono::milliseconds;

// In seconds. An empty transcript from a shorter recording counts as a slip of the key, however
// loud it was. The comparison is strict, so exactly 0.4 is no longer accidental.
constexpr float kAccidentalSeconds = 0.4f;
// In seconds. Up to this length a recording must also stay under kQuietPeak to count as
// accidental.
constexpr float kQuietSeconds = 3.0f;
// Compared with the job's peak level. It serves twice: with kQuietSeconds it marks accidental
// triggers, and on its own it chooses between the "couldn't hear" and the "couldn't catch the
// words" messages.
constexpr float kQuietPeak = 0.03f;

constexpr char kWarming[] = "Waking up the AI brain — first time takes a few seconds.";
constexpr char kWaitingForSpeechModel[] =
    "Loading the speech model — your words will follow once it's ready.";
constexpr char kHeardNothing[] = "I couldn't hear anything that time — is the right microphone selected?";
constexpr char kHeardNothingSaved[] =
    "I couldn't hear anything that time — is the right microphone selected? The recording is saved in "
    "History.";
constexpr char kNoWords[] = "Couldn't catch the words that time.";
// Appended to kNoWords, hence the leading space; the two hints that may follow it begin with one
// for the same reason.
constexpr char kNoWordsSaved[] = " The recording is saved in History, so nothing's lost.";
constexpr char kNonLatinHint[] =
    " If you were speaking a non-Latin-script language, try switching it in Settings.";
constexpr char kTryAgain[] = " Want to give it another go?";
constexpr char kWavTrouble[] =
    "I couldn't finish saving the audio (disk trouble?) — your words are fine, the recording may be cut "
    "short.";
constexpr char kMissedWordsSaved[] =
    "I may have missed a few words in there — the full recording is saved in History if you want me to try "
    "again.";
constexpr char kMissedWords[] = "I may have missed a few words in there.";
// Chosen only while JobProgress still says a history row exists; otherwise kPanic is shown, which
// promises nothing about the recording.
constexpr char kPanicSaved[] = "Something went wrong finishing that one — the recording is safe in History.";
constexpr char kPanic[] = "Something went wrong finishing that one.";
constexpr char kNoSelection[] = "No selection to rewrite — Edit Mode needs highlighted text.";
constexpr char kEmptyRewrite[] = "The rewrite came back empty — I left your text alone.";
constexpr char kNoInjector[] = "text injection is not available";
constexpr char kModelNotReady[] = "the speech model isn't ready yet";
constexpr char kNoSpeechModel[] =
    "No speech model is installed yet, so nothing was typed — get one in Settings → Speech & AI, or with "
    "pullweight.";
constexpr char kNoWordsInRecording[] = "couldn't make out any words in that recording";

// The focus moved before the paste: the text went to the clipboard, if the clipboard took it.
std::string moved_on_text(bool copied, bool in_history) {
  if (copied) {
    return in_history ? "You've moved on — your text is on the clipboard (Ctrl+V) and in History."
                      : "You've moved on — your text is on the clipboard (Ctrl+V).";
  }
  return in_history ? "You've moved on and I couldn't reach the clipboard — your text is in History."
                    : "You've moved on and I couldn't reach the clipboard, so your text wasn't delivered.";
}

// Used when the injection failed on the clipboard write itself. A second copy is not tried in that
// case, so unlike its neighbours it takes no `copied` flag.
std::string clipboard_failed_text(bool in_history) {
  return in_history ? "I couldn't reach the clipboard — your words are saved in History."
                    : "I couldn't reach the clipboard, so your words weren't delivered.";
}

// Covers the four outcomes of a failed paste. With copied false and in_history false the text
// reached neither place, and the message has to say that it was not delivered.
std::string typing_failed_text(bool copied, bool in_history) {
  if (copied) {
    return in_history ? "Couldn't type into that app — your words are on the clipboard (Ctrl+V) and saved in "
                        "History."
                      : "Couldn't type into that app — your words are on the clipboard (Ctrl+V).";
  }
  return in_history ? "Couldn't type into that app or reach the clipboard — your words are saved in History."
                    : "Couldn't type into that app or reach the clipboard, so your words weren't delivered.";
}

// The job's status, sent while no newer capture has started.
void report(const JobServices& s, uint64_t generation, PipelineStatus status,
            std::optional<std::string> message = std::nullopt) {
  s.host.set_status_if_current(generation, status, std::move(message));
}

// Truncates to whole milliseconds and turns a negative span into 0: 1.9 ms gives 1, and -5 ms
// gives 0.
int64_t whole_ms(core::Clock::Duration d) {
  const int64_t ms = std::chrono::duration_cast<milliseconds>(d).count();
  return ms < 0 ? 0 : ms;
}

// Counts the changes from white space to non-space, so runs of spaces and spaces at either end add
// nothing: "  two  words " gives 2. It decodes code points rather than bytes so that white space
// outside ASCII separates words too. The loop relies on decode_at returning at least 1 for each
// step.
size_t count_words(std::string_view text) {
  size_t words = 0;
  bool in_word = false;
  for (size_t pos = 0; pos < text.size();) {
    uint32_t cp = 0;
    pos += core::unicode::decode_at(text, pos, cp);
    const bool space = core::unicode::is_white_space(cp);
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

// A missing injector becomes an ordinary error, so callers handle it on the same path as a paste
// that failed.
core::Status inject(const JobServices& s, const std::string& text,
                    const std::optional<hotkeys::FocusedApp>& target) {
  Injector* injector = s.injector;
  if (injector == nullptr) return core::Error(kNoInjector);
  return injector->inject_text(text, target);
}

// Reduces the outcome to a bool because the callers need it only to choose their message; the
// reason for a failure is kept in the log.
bool copy_to_clipboard(const JobServices& s, const std::string& text) {
  Injector* injector = s.injector;
  if (injector == nullptr) return false;
  core::Status copied = injector->copy_to_clipboard(text);
  if (!copied)
    core::log::warn(kCaptureJobTarget, fmt::format("clipboard copy failed: {}", copied.error().to_string()));
  return copied.ok();
}

// Runs a history write on the blocking pool; true when it succeeded. Failures are logged with `what`.
template <class F>
bool history_write(const JobServices& s, const char* what, F&& write) {
  // The outer result fails when the write threw, the inner one when it returned an error, so both
  // must pass. Waiting here blocks the job until the write is over, which lets the caller announce
  // the change afterwards.
  auto outcome = s.blocking.spawn(std::forward<F>(write)).wait();
  if (!outcome) {
    core::log::warn(kCaptureJobTarget,
                    fmt::format("history {} panicked: {}", what, outcome.error().to_string()));
    return false;
  }
  if (!outcome.value()) {
    core::log::warn(kCaptureJobTarget,
                    fmt::format("history {} failed: {}", what, outcome.value().error().to_string()));
    return false;
  }
  return true;
}

// Decides whether an empty transcript deserves a message. A recording of 0.3 s at peak 0.5 is
// accidental by length, and one of 2 s at peak 0.01 by being short and quiet; both end Idle
// without a message. One of 2 s at peak 0.2, or of 5 s at peak 0.01, is reported as an error, and
// its pending row stays.
void empty_transcript(const JobServices& s, const CaptureJob& job, std::string_view engine_name,
                      JobProgress& progress) {
  const bool accidental =
      job.duration_s < kAccidentalSeconds || (job.peak < kQuietPeak && job.duration_s < kQuietSeconds);
  if (accidental) {
    core::log::debug(
        kCaptureJobTarget,
        fmt::format("empty transcript ({:.2f}s, peak {:.4f}) — treating as accidental trigger, returning "
                    "to idle silently",
                    job.duration_s, job.peak));
    // Nothing was said: the empty entry and its recording go too.
    if (job.pending_row) {
      cleanup_pending_row(s, job.pending_row);
      progress.history_row = false;
    }
    report(s, job.generation, PipelineStatus::Idle);
    return;
  }
  core::log::warn(
      kCaptureJobTarget,
      fmt::format("asr recovery exhausted: empty transcript for {:.2f}s recording (peak {:.3f}) on {}; audio "
                  "preserved at {}",
                  job.duration_s, job.peak, engine_name, job.wav_path.string()));
  // Only a pending row puts the recording in History at this point, since the insert for other
  // jobs comes after recognition has given some text.
  const bool saved = job.pending_row.has_value();
  std::string message;
  // For example, 4 s at peak 0.02 was too long to be accidental but too quiet to hold speech, so
  // the microphone is questioned. At peak 0.2 sound did arrive, and the message speaks of the
  // words instead.
  if (job.peak < kQuietPeak) {
    message = saved ? kHeardNothingSaved : kHeardNothing;
  } else {
    message = kNoWords;
    if (saved) message += kNoWordsSaved;
    // The script hint depends on the engine's exact name; other engines get the plain invitation
    // to try again.
    message += engine_name == "whisper-turbo" ? kNonLatinHint : kTryAgain;
  }
  report(s, job.generation, PipelineStatus::Error, std::move(message));
}

// The Edit Mode branch: the spoken instruction applied to the selection by the language model.
core::Status edit_instruction(const JobServices& s, const CaptureJob& job, const std::string& instruction,
                              const settings::AppSettings& settings, JobProgress& progress) {
  const uint64_t gen = job.generation;
  // Without a selection there is nothing to rewrite. The user is told through the status, and the
  // returned success keeps the caller from logging it as a failure.
  if (!job.selection) {
    report(s, gen, PipelineStatus::Error, kNoSelection);
    return {};
  }
  llm::LlmBackendHandle backend = s.llm.get();
  llm::LlmRequest request;
  request.text = instruction;
  request.context = *job.selection;
  request.edit_mode = true;
  // Sent before the blocking request below, so that the wait for a starting server is explained
  // while it lasts.
  notify_llm_warming(s, settings.llm_runtime, gen);
  // Stays empty when there are no events to send to; otherwise it passes on the pieces of the
  // rewrite as they arrive.
  llm::OnDelta on_chunk;
  if (s.events) on_chunk = llm::edit_mode_chunk_callback(s.events);
  core::Result<std::string> reply =
      llm::cleanup::complete_with_deadline(backend, request, *job.cancel_flag, std::move(on_chunk), s.clock);
  // A cancelled request can come back as an error too, so the flag is read before the error is
  // shown: the user's own cancel ends Idle, not in an error message.
  if (!reply) {
    if (job.cancel_flag->is_cancelled()) {
      report(s, gen, PipelineStatus::Idle);
      return {};
    }
    report(s, gen, PipelineStatus::Error, reply.error().to_string());
    return std::move(reply).error();
  }
  // The cancel may also arrive as the reply completes. From here on the rewrite is announced,
  // stored and pasted, and the flag is not read again.
  if (job.cancel_flag->is_cancelled()) {
    report(s, gen, PipelineStatus::Idle);
    return {};
  }
  const std::string& rewrite = *reply;
  // Pasting a blank reply would replace the selected text with nothing, so it stops here.
  if (llm::is_blank(rewrite)) {
    report(s, gen, PipelineStatus::Error, kEmptyRewrite);
    return {};
  }
  // No raw transcript goes with the rewrite, because what was spoken is the instruction and not a
  // draft of this text.
  s.host.emit_result(rewrite, std::nullopt);

  if (settings.history_enabled) {
    if (std::shared_ptr<history::HistoryStore> store = s.host.history_store()) {
      history::NewHistoryEntry entry;
      entry.duration_ms =
          job.duration_ms ? std::optional<int64_t>(static_cast<int64_t>(*job.duration_ms)) : std::nullopt;
      // An edit entry pairs the original selection with its rewrite. The spoken instruction is not
      // put into the entry, and neither is an audio path.
      entry.raw_text = *job.selection;
      entry.cleaned_text = rewrite;
      if (job.focused_app) entry.focused_app_exe = job.focused_app->exe_name;
      entry.edit = true;
      auto outcome = s.blocking.spawn([store, entry] { return history::insert(*store, entry); }).wait();
      if (outcome && outcome.value()) progress.history_row = true;
      s.host.emit_history_changed();
    }
  }
  const bool in_history = progress.history_row;

  // This setting governs the paste as well as the clipboard. With it off, the rewrite is left to
  // the result event and the history.
  if (!settings.copy_to_clipboard_automatically) {
    report(s, gen, PipelineStatus::Idle);
    return {};
  }
  // Checked just before the paste, because the language model may have run long enough for the
  // user to switch windows, and the rewrite would then land in the wrong one.
  if (focus_changed_since_capture(s, job.focused_app)) {
    core::log::info(kPipelineEditTarget, "focus changed since edit capture — clipboard only");
    const bool copied = copy_to_clipboard(s, rewrite);
    report(s, gen, PipelineStatus::Error, moved_on_text(copied, in_history));
    return {};
  }
  report(s, gen, PipelineStatus::Injecting);
  if (core::Status injected = inject(s, rewrite, job.focused_app); !injected) {
    const std::string why = injected.error().to_string();
    // The rewrite is not lost: it goes to the clipboard when the clipboard itself was not the trouble.
    const bool copied =
        !hotkeys::is_clipboard_write_failed(injected.error()) && copy_to_clipboard(s, rewrite);
    report(s, gen, PipelineStatus::Error,
           copied ? fmt::format("inject: {} — the rewrite is on the clipboard (Ctrl+V).", why)
                  : fmt::format("inject: {}", why));
    return std::move(injected).error().context("inject");
  }
  report(s, gen, PipelineStatus::Idle);
  return {};
}

// The dictionary and snippet rules a transcript goes through: only those the settings have entries for.
struct TranscriptRules {
  std::shared_ptr<const text::TextRules> dictionary;
  std::shared_ptr<const text::TextRules> snippets;
};

// The settings are looked at first, so with no entries the provider is not called and the pointer
// stays null, which postprocess_transcript takes as "skip this step". Either provider may be
// unset. The shared pointers keep the rules alive while they are applied.
TranscriptRules transcript_rules(const JobServices& s, const settings::AppSettings& settings) {
  TranscriptRules rules;
  if (!settings.dictionary.empty() && s.dictionary_rules) {
    rules.dictionary = s.dictionary_rules();
  }
  if (!settings.snippets.empty() && s.snippet_rules) rules.snippets = s.snippet_rules();
  return rules;
}

}  // namespace

RecordingGuard::~RecordingGuard() {
  if (!path_) return;
  std::error_code ec;
  // With the error_code overload, a file that does not exist gives false and no error, so the log
  // line below supplies that reason itself. The overload also reports failures without throwing,
  // which matters in a destructor that may run during unwinding.
  if (!std::filesystem::remove(*path_, ec) || ec) {
    core::log::debug(kCaptureJobTarget,
                     fmt::format("{} cleanup failed: {}", what_,
                                 ec ? ec.message()
                                    : std::make_error_code(std::errc::no_such_file_or_directory).message()));
  }
}

// The order matters: commands act on the words as recognised, the dictionary on what they leave,
// and the snippets on the dictionary's result.
ShapedText postprocess_transcript(const std::string& transcript, bool voice_commands_enabled,
                                  const text::TextRules* dictionary_rules,
                                  const text::TextRules* snippet_rules) {
  std::string text;
  if (voice_commands_enabled) {
    std::optional<std::string> applied = text::voice_commands::apply(transcript);
    // No value means that a command cancelled the utterance, which differs from a text that merely
    // became empty. The `dropped` flag carries that difference to the caller.
    if (!applied) return {"", true};
    text = std::move(*applied);
  } else {
    text = transcript;
  }
  if (dictionary_rules != nullptr) text = text::dictionary::apply(*dictionary_rules, text);
  if (snippet_rules != nullptr) text = text::snippets::expand(*snippet_rules, text);
  return {std::move(text), false};
}

// Speaks up only for the embedded runtime, and only when its server is installed but not running;
// in other cases the status stays as it was.
void notify_llm_warming(const JobServices& s, settings::LlmRuntime runtime, uint64_t generation) {
  if (runtime != settings::LlmRuntime::Embedded) return;
  LlmServerProbe* server = s.llm_server;
  if (server == nullptr || !server->is_installed()) return;
  if (!server->is_running_now()) report(s, generation, PipelineStatus::Processing, kWarming);
}

// Compares window handles, not applications, so another window of the same program counts as
// moved. Without a focus source nothing can be compared, and the paste goes ahead.
bool focus_changed_since_capture(const JobServices& s, const std::optional<hotkeys::FocusedApp>& captured) {
  if (!captured || captured->hwnd == 0) return false;
  if (s.focus == nullptr) return false;
  return s.focus->handle() != captured->hwnd;
}

// Waits for the deletion and announces it only on success. It has no access to JobProgress, so a
// caller whose later messages depend on history_row has to clear that itself.
void cleanup_pending_row(const JobServices& s, std::optional<int64_t> row) {
  if (!row) return;
  std::shared_ptr<history::HistoryStore> store = s.host.history_store();
  if (!store) return;
  auto outcome = s.blocking.spawn([store, id = *row] { return history::delete_entry(*store, id); }).wait();
  if (!outcome) {
    core::log::warn(kCaptureJobTarget,
                    fmt::format("pending row cleanup panicked: {}", outcome.error().to_string()));
  } else if (!outcome.value()) {
    core::log::warn(kCaptureJobTarget,
                    fmt::format("pending row cleanup failed: {}", outcome.value().error().to_string()));
  } else {
    s.host.emit_history_changed();
  }
}

void process_job(const JobServices& s, CaptureJob job, JobProgress& progress) {
  // Constructed before any other work, so that a sandbox recording is removed on each return below
  // and when something throws.
  RecordingGuard sandbox_wav(job.mode == CaptureMode::Sandbox ? std::optional(job.wav_path) : std::nullopt,
                             "sandbox wav");
  const uint64_t gen = job.generation;
  const core::CancelFlag& cancel = *job.cancel_flag;
  // From here on this flag must match what History really holds, because both the messages and the
  // failure report rely on it.
  progress.history_row = job.pending_row.has_value();

  // A recording made while the model still loads says so instead of sitting silently in "processing"; its
  // decode would wait for the same load.
  if (s.asr.model_loading()) {
    report(s, gen, PipelineStatus::Processing, kWaitingForSpeechModel);
    s.asr.wait_until_loaded();
  }

  // The settings of the job's start hold to its end.
  const settings::AppSettings settings = s.host.settings();
  // With history off, a job that never gets a row takes its recording with it.
  RecordingGuard unlisted_wav(std::nullopt, "recording");
  // The same settings snapshot decides the insert further down, so a recording armed here cannot
  // end up behind a new row whose file is gone. A job with a pending row is left out because that
  // row refers to the recording.
  if (job.mode != CaptureMode::Sandbox && !job.pending_row && !settings.history_enabled &&
      !job.wav_path.empty()) {
    unlisted_wav.arm(job.wav_path);
  }

  if (cancel.is_cancelled()) {
    cleanup_pending_row(s, job.pending_row);
    report(s, gen, PipelineStatus::Idle);
    return;
  }
  asr::AsrBackendHandle engine = s.asr.engine();
  if (engine->name() == asr::StubBackend::kName) {
    // The placeholder hears nothing: its text must never reach the user's window or the history.
    core::log::warn(kCaptureJobTarget, "no speech model installed; the recording was not transcribed");
    // With a row, the cleanup takes the recording along. Without one, the guard is armed even when
    // history is on, because this return comes before the insert and nothing would list the file.
    if (job.pending_row) {
      cleanup_pending_row(s, job.pending_row);
      progress.history_row = false;
    } else if (job.mode != CaptureMode::Sandbox && !job.wav_path.empty()) {
      unlisted_wav.arm(job.wav_path);
    }
    report(s, gen, PipelineStatus::Error, kNoSpeechModel);
    return;
  }
  // Carries no message, so it also replaces the notice about the loading model.
  report(s, gen, PipelineStatus::Processing);
  std::optional<std::string> hotwords = history::build_hotwords(settings.dictionary);

  const std::string engine_name(engine->name());
  // Logged before the call below, which moves the samples out of the job and leaves nothing to
  // count.
  core::log::info(kCaptureJobTarget,
                  fmt::format("ASR run: backend={}, audio={:.2f}s ({} samples @ {}Hz, peak {:.3f})",
                              engine_name, job.duration_s, job.samples.size(), job.sample_rate, job.peak));
  asr::LadderOutcome outcome = asr::ladder::transcribe(engine, s.asr, std::move(job.samples), job.sample_rate,
                                                       std::move(hotwords), cancel, s.clock);
  // Splits the timings: time before this point counts as recognition, and time after it as shaping
  // and clean-up.
  const core::Clock::Instant asr_done = s.clock.now();
  const std::string transcript = std::move(outcome.text);

  if (llm::is_blank(transcript)) {
    empty_transcript(s, job, engine_name, progress);
    return;
  }
  // A cancel at this stage discards everything, the pending row included. The later check before
  // the paste comes after the history write and keeps the row.
  if (cancel.is_cancelled()) {
    core::log::info(kCaptureJobTarget, "pipeline cancelled after ASR; discarding result");
    cleanup_pending_row(s, job.pending_row);
    progress.history_row = false;
    report(s, gen, PipelineStatus::Idle);
    return;
  }
  // The instruction skips the voice commands, dictionary and snippets, since it is addressed to
  // the model and not meant as text. edit_instruction has already reported the status, so a
  // failure is only logged here.
  if (job.mode == CaptureMode::EditInstruction) {
    if (core::Status edited = edit_instruction(s, job, transcript, settings, progress); !edited) {
      core::log::warn(kCaptureJobTarget, fmt::format("edit mode failed: {}", edited.error().to_string()));
    }
    return;
  }

  const TranscriptRules rules = transcript_rules(s, settings);
  ShapedText shaped = postprocess_transcript(transcript, settings.voice_commands_enabled,
                                             rules.dictionary.get(), rules.snippets.get());

  // Holds the shaped text unless the clean-up pass replaces it, so with enhancement off this is
  // what gets delivered. For a dropped utterance it is empty.
  std::string final_text = shaped.text;
  if (!shaped.dropped && settings.use_ai_enhancement) {
    llm::LlmBackendHandle backend = s.llm.get();
    std::optional<std::string> custom_prompt;
    // A blank per-app prompt counts as none, so it is not passed on as a custom prompt.
    if (job.per_app_mode && !llm::is_blank(job.per_app_mode->system_prompt)) {
      custom_prompt = job.per_app_mode->system_prompt;
    }
    notify_llm_warming(s, settings.llm_runtime, gen);
    final_text = llm::cleanup::run(backend, shaped.text, settings.dictionary, custom_prompt, job.selection,
                                   cancel, s.clock);
  }
  const core::Clock::Instant clean_done = s.clock.now();

  // A pending row is completed in place. Without one, only a Dictation job with history on gets a
  // new row, so sandbox text is not inserted. This happens before the paste, so the words are
  // already stored if the paste fails.
  if (std::shared_ptr<history::HistoryStore> store = s.host.history_store()) {
    bool written = false;
    bool attempted = false;
    if (job.pending_row) {
      attempted = true;
      written = history_write(s, "update", [store, id = *job.pending_row, transcript, final_text] {
        return history::update_transcript(*store, id, transcript, final_text);
      });
    } else if (job.mode == CaptureMode::Dictation && settings.history_enabled) {
      attempted = true;
      history::NewHistoryEntry entry;
      if (job.duration_ms) entry.duration_ms = static_cast<int64_t>(*job.duration_ms);
      entry.raw_text = transcript;
      entry.cleaned_text = final_text;
      entry.audio_path = job.wav_path;
      if (job.focused_app) entry.focused_app_exe = job.focused_app->exe_name;
      written = history_write(s, "insert", [store, entry] { return history::insert(*store, entry); });
      // Set only after a successful insert, so that later messages do not point to a History entry
      // that does not exist.
      if (written) progress.history_row = true;
    }
    if (attempted && written) s.host.emit_history_changed();
  }
  const bool in_history = progress.history_row;

  // The last point at which a cancel still stops the result event and the paste. What was written
  // to history above remains.
  if (cancel.is_cancelled()) {
    core::log::info(kCaptureJobTarget, "pipeline cancelled before paste; discarding result");
    report(s, gen, PipelineStatus::Idle);
    return;
  }
  // Sent before the focus check and the paste, so windows that listen get the text even when it
  // cannot be typed.
  s.host.emit_result(final_text, transcript);
  if (job.mode == CaptureMode::Sandbox) {
    report(s, gen, PipelineStatus::Idle);
    return;
  }

  if (shaped.dropped) {
    core::log::info(kCaptureJobTarget, "voice command dropped utterance; nothing to paste");
  } else if (settings.copy_to_clipboard_automatically && !final_text.empty()) {
    // Recognition and clean-up take time, so the focus is compared just before the paste. If it
    // moved, the text goes to the clipboard and the user chooses where to put it.
    if (focus_changed_since_capture(s, job.focused_app)) {
      core::log::info(kCaptureJobTarget, "focus changed since capture — skipping paste, clipboard only");
      const bool copied = copy_to_clipboard(s, final_text);
      report(s, gen, PipelineStatus::Error, moved_on_text(copied, in_history));
      return;
    }
    report(s, gen, PipelineStatus::Injecting);
    if (core::Status injected = inject(s, final_text, job.focused_app); !injected) {
      core::log::warn(kCaptureJobTarget, fmt::format("injection failed: {}", injected.error().to_string()));
      // When the clipboard write was the failure, copying again would repeat the same step, so the
      // message is sent at once. After other failures the clipboard is still worth a try.
      if (hotkeys::is_clipboard_write_failed(injected.error())) {
        report(s, gen, PipelineStatus::Error, clipboard_failed_text(in_history));
      } else {
        const bool copied = copy_to_clipboard(s, final_text);
        report(s, gen, PipelineStatus::Error, typing_failed_text(copied, in_history));
      }
      return;
    }
  }

  // Reached once the text was delivered or there was nothing to paste. Trouble with the recording
  // takes precedence over missed words, as only one closing status is sent.
  if (job.wav_trouble) {
    core::log::warn(kCaptureJobTarget,
                    fmt::format("capture finished with wav write trouble: {}", *job.wav_trouble));
    report(s, gen, PipelineStatus::Error, kWavTrouble);
  } else if (outcome.missed_words) {
    report(s, gen, PipelineStatus::Error, in_history ? kMissedWordsSaved : kMissedWords);
  } else {
    report(s, gen, PipelineStatus::Idle);
  }
  // asr_ms counts from queued_at, so it includes the wait in the queue and for the model;
  // inject_ms includes the history write. With queued_at at 0 and marks at 900, 1200 and 1350 ms,
  // the line shows asr 900, clean 300, inject 150 and total 1350.
  const core::Clock::Instant end = s.clock.now();
  core::log::info(
      kTimingTarget,
      fmt::format("mlo-timing audio_s={:.2f} asr_ms={} clean_ms={} inject_ms={} total_ms={} mode={} words={}",
                  job.duration_s, whole_ms(asr_done - job.queued_at), whole_ms(clean_done - asr_done),
                  whole_ms(end - clean_done), whole_ms(end - job.queued_at),
                  hotkeys::capture_mode_name(job.mode), count_words(final_text)));
}

void run_job_guarded(const JobServices& s, CaptureJob job) {
  // The generation and the history flag are copied out first, because the job is moved into
  // process_job and can no longer be asked when the catch block runs.
  const uint64_t generation = job.generation;
  JobProgress progress;
  progress.history_row = job.pending_row.has_value();
  try {
    process_job(s, std::move(job), progress);
  } catch (...) {
    // The job's own state (its recording guards included) is gone by now.
    const std::string message =
        core::panic_payload(std::current_exception()).value_or("non-string panic payload");
    core::log::error(
        asr::kPipelineLogTarget,
        fmt::format("capture worker: process_job PANICKED ({}) — the recording is safe in History; "
                    "worker continues",
                    message));
    // Since progress lives outside the try block, it shows how far the job got, and the message
    // mentions History only if a row exists.
    report(s, generation, PipelineStatus::Error, progress.history_row ? kPanicSaved : kPanic);
  }
}

void capture_worker(JobReceiver jobs, const JobServices& s) {
  for (;;) {
    // Waits for the next job; an empty result means the channel is closed, and that ends the loop.
    std::optional<CaptureJob> job = jobs.recv();
    if (!job) {
      core::log::warn(asr::kPipelineLogTarget, "capture worker exited — job channel closed");
      return;
    }
    CaptureJob taken = std::move(*job);
    // Empties the optional, whose job has just been moved from, so that nothing of it lingers
    // while the job runs.
    job.reset();
    run_job_guarded(s, std::move(taken));
    // The dictation is over and its text delivered; what its decode freed goes back to the system.
    core::return_freed_memory();
  }
}

core::Result<TranscribedText> transcribe_samples(const JobServices& s, std::vector<float> samples,
                                                 uint32_t rate_hz) {
  // As a dictation does: a decode would wait for a running load anyway, and a failed load leaves an engine
  // that is not ready, which is then the answer.
  s.asr.wait_until_loaded();
  asr::AsrBackendHandle engine = s.asr.engine();
  // Both a failed load and the placeholder engine end here, before any decoding, so the
  // placeholder's text cannot pass for a transcript.
  if (!engine->is_ready() || engine->name() == asr::StubBackend::kName) return core::Error(kModelNotReady);
  const settings::AppSettings settings = s.host.settings();
  std::optional<std::string> hotwords = history::build_hotwords(settings.dictionary);
  // Nothing sets this flag, so the recognition and the clean-up run to their own end.
  const core::CancelFlag cancel;
  asr::LadderOutcome outcome = asr::ladder::transcribe(engine, s.asr, std::move(samples), rate_hz,
                                                       std::move(hotwords), cancel, s.clock);
  if (llm::is_blank(outcome.text)) return core::Error(kNoWordsInRecording);
  TranscribedText out;
  out.raw = outcome.text;
  const TranscriptRules rules = transcript_rules(s, settings);
  // Voice commands are off, so the result cannot be marked as dropped and its text can be taken
  // directly.
  std::string text =
      postprocess_transcript(outcome.text, false, rules.dictionary.get(), rules.snippets.get()).text;
  // Unlike a dictation, this pass gets neither a per-app prompt nor a selection, because a saved
  // recording brings neither.
  if (settings.use_ai_enhancement) {
    text = llm::cleanup::run(s.llm.get(), text, settings.dictionary, std::nullopt, std::nullopt, cancel,
                             s.clock);
  }
  out.cleaned = std::move(text);
  return out;
}

}  // namespace murmelo::pipeline
