/*
 * Handles the one-time publication of the settings, the replacement of text rules in record order,
 * and the counted hold that keeps rule readers waiting. Rules are compiled before the ordering
 * lock is taken, then offered with their record's sequence number, and a build from an older
 * record is refused. For readers to see the new rules, a hold must be released only after that
 * swap.
 */
#include "commands/app_state.h"

#include <cstdlib>

#include <fmt/format.h>

#include "core/log.h"
#include "core/panic.h"
#include "text/dictionary.h"
#include "text/snippets.h"

namespace murmelo::commands {
namespace {

constexpr char kLogTarget[] = "murmelo_lib::app_state";

// Building from an empty list compiles nothing, so a failure is a fault of the program.
std::shared_ptr<const text::TextRules> expect_built(core::Result<text::TextRules> rules,
                                                    const char* message) {
  if (!rules) {
    core::report_panic(core::PanicInfo{message});
    std::abort();
  }
  return std::make_shared<const text::TextRules>(std::move(rules).value());
}

}  // namespace

std::shared_ptr<AppState> new_app_state() {
  auto dictionary_rules =
      expect_built(text::dictionary::build_dictionary({}), "empty dictionary always builds");
  auto snippet_rules = expect_built(text::snippets::build_snippets({}), "empty snippets always build");
  return std::make_shared<AppState>(settings::AppSettings::defaults(), std::move(dictionary_rules),
                                    std::move(snippet_rules));
}

void AppState::when_settings_published(std::function<void()> fn) {
  {
    // The check and the push share one lock, so publication cannot slip between them and leave fn
    // waiting forever. fn itself runs after the lock is released, so it may call back into the
    // publication methods without deadlock.
    std::lock_guard lock(publish_mutex_);
    if (!settings_published_) {
      publish_waiters_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

void AppState::publish_settings(bool loaded) {
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard lock(publish_mutex_);
    if (settings_published_) return;
    settings_published_ = true;
    settings_loaded_ = loaded;
    // Taking the list out under the lock lets the continuations run without it. The early return
    // above ensures that a second publication neither runs them again nor changes
    // settings_loaded_.
    waiters.swap(publish_waiters_);
  }
  for (auto& fn : waiters) fn();
}

bool AppState::settings_published() const {
  std::lock_guard lock(publish_mutex_);
  return settings_published_;
}

bool AppState::settings_loaded() const {
  std::lock_guard lock(publish_mutex_);
  return settings_loaded_;
}

bool AppState::set_text_rules(uint64_t sequence, std::shared_ptr<const text::TextRules> dictionary,
                              std::shared_ptr<const text::TextRules> snippets) {
  // Held across both stores, so two concurrent updates cannot leave one's dictionary beside the
  // other's snippets.
  std::lock_guard order(rules_order_mutex_);
  // An equal sequence is accepted: with 5 in force, 4 is refused while 5 and 6 pass. The number
  // advances even if both sets are null.
  if (sequence < rules_sequence_) return false;
  rules_sequence_ = sequence;
  if (dictionary) set_dictionary_rules(std::move(dictionary));
  if (snippets) set_snippet_rules(std::move(snippets));
  return true;
}

AppState::RulesHold AppState::hold_text_rules(const std::shared_ptr<AppState>& state) {
  {
    std::lock_guard lock(state->rules_hold_mutex_);
    // A count rather than a flag, so overlapping holds keep readers waiting until the last one
    // ends.
    ++state->rules_holds_;
  }
  return RulesHold(state);
}

void AppState::RulesHold::release() {
  // An empty, moved-from or already released hold stops here, so an explicit release followed by
  // the destructor lowers the count once.
  if (!state_) return;
  // The local pointer empties state_ and keeps the state alive through the notification, even when
  // this hold was its last owner.
  const std::shared_ptr<AppState> state = std::move(state_);
  {
    std::lock_guard lock(state->rules_hold_mutex_);
    --state->rules_holds_;
  }
  state->rules_released_.notify_all();
}

void AppState::wait_for_held_rules() const {
  std::unique_lock lock(rules_hold_mutex_);
  // The predicate covers spurious wake-ups and returns at once when nothing is held. A thread that
  // owns a hold must release it before reading rules, or it waits for itself.
  rules_released_.wait(lock, [this] { return rules_holds_ == 0; });
}

void rebuild_text_rules(AppState& state, const settings::AppSettings& settings, uint64_t sequence) {
  std::shared_ptr<const text::TextRules> dictionary;
  // The two builds fail independently: a failed one leaves its pointer null, and the other set is
  // still swapped in.
  if (auto rules = text::dictionary::build_dictionary(settings.dictionary); rules) {
    dictionary = std::make_shared<const text::TextRules>(std::move(rules).value());
  } else {
    core::log::warn(kLogTarget, fmt::format("dictionary rebuild failed: {}; keeping previous",
                                            rules.error().to_string()));
  }
  std::shared_ptr<const text::TextRules> snippets;
  if (auto rules = text::snippets::build_snippets(settings.snippets); rules) {
    snippets = std::make_shared<const text::TextRules>(std::move(rules).value());
  } else {
    core::log::warn(kLogTarget,
                    fmt::format("snippets rebuild failed: {}; keeping previous", rules.error().to_string()));
  }
  (void)state.set_text_rules(sequence, std::move(dictionary), std::move(snippets));
}

}  // namespace murmelo::commands
