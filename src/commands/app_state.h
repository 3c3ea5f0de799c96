// The application state through which services, commands and tasks find each other: the settings in
// force, the pipeline and the history store once built, and the two compiled text rule sets. Each field
// has its own lock, held only to copy or store a value.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "settings/settings.h"
#include "text/text_rule.h"

namespace murmelo::pipeline {
class Pipeline;
}
namespace murmelo::history {
class HistoryStore;
}

namespace murmelo::commands {

class AppState {
 public:
  explicit AppState(settings::AppSettings settings, std::shared_ptr<const text::TextRules> dictionary_rules,
                    std::shared_ptr<const text::TextRules> snippet_rules)
      : settings_(std::move(settings)),
        dictionary_rules_(std::move(dictionary_rules)),
        snippet_rules_(std::move(snippet_rules)) {}

  // A copy of the settings in force; readers work on the copy.
  settings::AppSettings settings() const {
    std::shared_lock lock(settings_mutex_);
    return settings_;
  }
  // Puts `settings` in force and returns the record's sequence number: records put in force later have
  // higher numbers. What is derived from a record is replaced in this order (`set_text_rules`).
  uint64_t set_settings(settings::AppSettings settings) {
    std::unique_lock lock(settings_mutex_);
    settings_ = std::move(settings);
    return ++settings_sequence_;
  }
  // Changes the settings in place under the write lock.
  template <class F>
  void update_settings(F&& change) {
    std::unique_lock lock(settings_mutex_);
    change(settings_);
    ++settings_sequence_;
  }

  // Runs `fn` once the start-up has published the settings read from settings.json (or gave up on them):
  // at once on the calling thread when that has happened, else on the thread that publishes. Until then
  // the record in force is only the defaults, which must not reach the UI of a user who has a file.
  void when_settings_published(std::function<void()> fn);
  // Marks the settings as published and runs every waiting continuation; later calls do nothing.
  // `loaded` is false when the start-up gave up before it could read settings.json: the defaults in
  // force then stand for nothing the user chose.
  void publish_settings(bool loaded = true);
  bool settings_published() const;
  // False only once the settings were published without the stored file having been read; saving then
  // would replace a file nobody has seen.
  bool settings_loaded() const;

  // Held across copy, save and swap by every writer of the settings, so two overlapping changes never lose
  // one another's change.
  std::mutex& settings_writer() const { return settings_writer_mutex_; }

  std::shared_ptr<pipeline::Pipeline> pipeline() const { return load(pipeline_mutex_, pipeline_); }
  void set_pipeline(std::shared_ptr<pipeline::Pipeline> p) {
    store(pipeline_mutex_, pipeline_, std::move(p));
  }

  std::shared_ptr<history::HistoryStore> history() const { return load(history_mutex_, history_); }
  void set_history(std::shared_ptr<history::HistoryStore> h) {
    store(history_mutex_, history_, std::move(h));
  }

  // The rule sets in force; while a build is held (`hold_text_rules`), these wait for it to end, so a
  // transcript never goes through rules older than the record it was made under.
  std::shared_ptr<const text::TextRules> dictionary_rules() const {
    wait_for_held_rules();
    return load(dictionary_mutex_, dictionary_rules_);
  }
  void set_dictionary_rules(std::shared_ptr<const text::TextRules> r) {
    store(dictionary_mutex_, dictionary_rules_, std::move(r));
  }

  std::shared_ptr<const text::TextRules> snippet_rules() const {
    wait_for_held_rules();
    return load(snippet_mutex_, snippet_rules_);
  }
  void set_snippet_rules(std::shared_ptr<const text::TextRules> r) {
    store(snippet_mutex_, snippet_rules_, std::move(r));
  }
  // Puts the rule sets built from the record of `sequence` in force (a null set failed to build: the one in
  // force stays), unless rules of a later record are in force already. Two updates close together build
  // their rules at once; the older, slower build must not land over the newer one. False: refused.
  bool set_text_rules(uint64_t sequence, std::shared_ptr<const text::TextRules> dictionary,
                      std::shared_ptr<const text::TextRules> snippets);

  // Makes the rule readers wait until the returned hold is released or destroyed: the start-up builds the
  // rules of the stored record after it is ready, as a large dictionary takes a while to compile, and the
  // first dictation must still go through every rule. The hold is a value the building task owns, so a
  // task that never runs releases it too.
  class RulesHold {
   public:
    RulesHold() = default;
    explicit RulesHold(std::shared_ptr<AppState> state) : state_(std::move(state)) {}
    RulesHold(RulesHold&& other) noexcept : state_(std::move(other.state_)) {}
    RulesHold& operator=(RulesHold&& other) noexcept {
      release();
      state_ = std::move(other.state_);
      return *this;
    }
    RulesHold(const RulesHold&) = delete;
    RulesHold& operator=(const RulesHold&) = delete;
    ~RulesHold() { release(); }
    void release();

   private:
    std::shared_ptr<AppState> state_;
  };
  static RulesHold hold_text_rules(const std::shared_ptr<AppState>& state);

 private:
  void wait_for_held_rules() const;
  template <class T>
  static T load(std::shared_mutex& m, const T& field) {
    std::shared_lock lock(m);
    return field;
  }
  template <class T>
  static void store(std::shared_mutex& m, T& field, T value) {
    std::unique_lock lock(m);
    field.swap(value);  // the old value is released after the lock
  }

  mutable std::shared_mutex settings_mutex_;
  settings::AppSettings settings_;
  uint64_t settings_sequence_ = 0;
  mutable std::mutex settings_writer_mutex_;
  mutable std::mutex publish_mutex_;
  bool settings_published_ = false;
  bool settings_loaded_ = true;
  std::vector<std::function<void()>> publish_waiters_;
  mutable std::shared_mutex pipeline_mutex_;
  std::shared_ptr<pipeline::Pipeline> pipeline_;
  mutable std::shared_mutex history_mutex_;
  std::shared_ptr<history::HistoryStore> history_;
  mutable std::shared_mutex dictionary_mutex_;
  std::shared_ptr<const text::TextRules> dictionary_rules_;
  mutable std::shared_mutex snippet_mutex_;
  std::shared_ptr<const text::TextRules> snippet_rules_;
  mutable std::mutex rules_hold_mutex_;
  mutable std::condition_variable rules_released_;
  size_t rules_holds_ = 0;
  std::mutex rules_order_mutex_;
  uint64_t rules_sequence_ = 0;  // the record the rules in force were built from
};

// A new state: default settings, no pipeline, no history store, and the rule sets of empty lists.
std::shared_ptr<AppState> new_app_state();

// Builds both rule sets from `settings`, the record of `sequence`, and swaps in each one that built unless
// a later record's rules are in force; a set that fails keeps the one in force, with a warning.
void rebuild_text_rules(AppState& state, const settings::AppSettings& settings, uint64_t sequence);

}  // namespace murmelo::commands
