/*
 * Checks the history commands by calling them directly on an AppState, with no dispatcher in
 * between. The fixture opens a real SQLite store in a temporary home, on a fake clock. The state
 * starts without that store, and a test that needs it attaches it first, which leaves the
 * not-ready answers testable. Entries go straight into the store and are read back through the
 * commands.
 */
#include "commands/history.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "history/history.h"
#include "test_support.h"

namespace murmelo::commands {
namespace {

namespace fs = std::filesystem;

class HistoryCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    history::OpenOptions options;
    // The store gets a pointer to the clock, so `clock_` is declared before `store_` and outlives
    // it.
    options.clock = &clock_;
    auto store = history::open(options);
    ASSERT_TRUE(store.ok());
    store_ = std::move(store).value();
  }

  void add(std::string text, bool edit = false) {
    // Gives each entry its own second, so newest first has one possible order.
    clock_.advance(std::chrono::seconds(1));
    history::NewHistoryEntry entry;
    entry.raw_text = text;
    entry.cleaned_text = std::move(text);
    entry.edit = edit;
    ASSERT_TRUE(history::insert(*store_, entry).ok());
  }

  testing::TempDir home_;
  testing::ScopedEnv env_{"MURMELO_HOME", home_.path().string()};
  core::FakeClock clock_;
  std::shared_ptr<history::HistoryStore> store_;
  std::shared_ptr<AppState> state_ = new_app_state();
};

TEST_F(HistoryCommands, AnswerNotReadyWithoutAStore) {
  for (const auto& answer : {commands::list_history(*state_, std::nullopt, std::nullopt, std::nullopt),
                             commands::delete_history_entry(*state_, 1), commands::purge_history(*state_)}) {
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().to_string(), "history store not ready");
  }
}

TEST_F(HistoryCommands, ListNewestHundredByDefaultAndFilterByKindWord) {
  state_->set_history(store_);
  for (int i = 1; i <= 101; ++i) add("dictation " + std::to_string(i));
  add("an edit", true);

  // 102 entries exist and 100 come back: the edit at index 0, dictation 101 at index 1, and so
  // down to dictation 3 at index 99.
  auto all = commands::list_history(*state_, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 100u);
  EXPECT_EQ((*all)[0]["cleaned_text"], "an edit");
  EXPECT_EQ((*all)[99]["cleaned_text"], "dictation 3");
  EXPECT_EQ((*all)[0].begin().key(), "id");

  struct Case {
    std::optional<std::string> kind;
    size_t count;
  };
  // Only the exact word "edit_mode" selects edits. Any other word here, even an empty or unknown
  // one, selects the 101 dictations; no word at all gives all 102.
  for (const Case& c : {Case{"edit_mode", 1}, Case{"dictation", 101}, Case{"Dictation", 101}, Case{"", 101},
                        Case{"edits", 101}, Case{std::nullopt, 102}}) {
    auto listed = commands::list_history(*state_, std::nullopt, 1000, c.kind);
    ASSERT_TRUE(listed.ok());
    EXPECT_EQ(listed->size(), c.count) << c.kind.value_or("null");
  }
  auto found = commands::list_history(*state_, "edit", 3, std::nullopt);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->dump().find("\"kind\":\"edit_mode\"") != std::string::npos, true);
}

TEST_F(HistoryCommands, DeleteAndPurgeAnswerNullAndErrorsCarryTheirCauses) {
  state_->set_history(store_);
  add("one");
  add("two");
  auto deleted = commands::delete_history_entry(*state_, 1);
  ASSERT_TRUE(deleted.ok());
  EXPECT_TRUE(deleted->is_null());
  // Deleting an id that does not exist also succeeds.
  EXPECT_TRUE(commands::delete_history_entry(*state_, 42).ok());
  auto purged = commands::purge_history(*state_);
  ASSERT_TRUE(purged.ok());
  EXPECT_TRUE(purged->is_null());

  // With the table gone, the next query fails inside SQLite, whose message must reach the caller
  // unchanged.
  ASSERT_TRUE(
      store_->with_connection([](core::sqlite::Database& db) { return db.exec("DROP TABLE dictations;"); }));
  auto listed = commands::list_history(*state_, "x", std::nullopt, std::nullopt);
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().to_string(), "no such table: dictations");
}

}  // namespace
}  // namespace murmelo::commands
