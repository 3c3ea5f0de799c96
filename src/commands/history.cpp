/*
 * Answers the history requests by taking the store from the state, running one database call as a
 * pool task and blocking the caller until that task ends. A missing store ends a request before
 * anything is queued. Each task holds its own shared pointer, so the store outlives the work even
 * if the state lets go of it meanwhile.
 */
#include "commands/history.h"

#include <memory>
#include <utility>
#include <vector>

#include "commands/map_join_error.h"
#include "core/pool.h"
#include "history/history.h"

namespace murmelo::commands {
namespace {

// Runs `fn` on `pool` and waits; any failure becomes its full text.
template <class T, class F>
core::Result<T> run_blocking(core::BlockingPool& pool, F&& fn) {
  // Two layers of failure collapse into one here: the task itself failing to finish, and the error
  // that `fn` returned.
  return map_join_error(pool.spawn(std::forward<F>(fn)).wait());
}

}  // namespace

core::Result<nlohmann::ordered_json> list_history(AppState& state, const std::optional<std::string>& query,
                                                  std::optional<std::uint32_t> limit,
                                                  const std::optional<std::string>& kind,
                                                  core::BlockingPool& pool) {
  std::shared_ptr<history::HistoryStore> store = state.history();
  if (!store) return core::Error(kHistoryNotReady);
  std::optional<history::HistoryKind> filter;
  // The match is exact: "edit_mode" gives EditMode, while "Edit_Mode" or an empty text gives
  // Dictation. Only an absent kind leaves the filter empty.
  if (kind) filter = *kind == "edit_mode" ? history::HistoryKind::EditMode : history::HistoryKind::Dictation;
  // The default of 100 replaces only an absent limit; an explicit 0 is passed on as 0.
  MURMELO_TRY_ASSIGN(std::vector<history::HistoryEntry> entries,
                     run_blocking<std::vector<history::HistoryEntry>>(
                         pool,
                         [store, query, limit = limit.value_or(100),
                          filter]() -> core::Result<std::vector<history::HistoryEntry>> {
                           return history::search(*store, query, limit, filter);
                         }));
  // Built as an array from the start, so a search without hits answers [] and not null.
  nlohmann::ordered_json answer = nlohmann::ordered_json::array();
  for (const history::HistoryEntry& entry : entries) answer.push_back(to_json(entry));
  return answer;
}

core::Result<nlohmann::ordered_json> delete_history_entry(AppState& state, std::int64_t id,
                                                          core::BlockingPool& pool) {
  std::shared_ptr<history::HistoryStore> store = state.history();
  if (!store) return core::Error(kHistoryNotReady);
  // The bool only gives the result a value type to carry; success is told by the status, and the
  // `true` is dropped.
  MURMELO_TRY_STATUS(run_blocking<bool>(pool, [store, id]() -> core::Result<bool> {
    MURMELO_TRY_STATUS(history::delete_entry(*store, id));
    return true;
  }));
  return nlohmann::ordered_json(nullptr);
}

core::Result<nlohmann::ordered_json> purge_history(AppState& state, core::BlockingPool& pool) {
  std::shared_ptr<history::HistoryStore> store = state.history();
  if (!store) return core::Error(kHistoryNotReady);
  MURMELO_TRY_STATUS(run_blocking<bool>(pool, [store]() -> core::Result<bool> {
    MURMELO_TRY_STATUS(history::purge(*store));
    return true;
  }));
  return nlohmann::ordered_json(nullptr);
}

}  // namespace murmelo::commands
