// The history commands of the web UI: listing and searching, deleting one entry, purging everything. Each
// answers a JSON value or the error text shown to the user; the database work runs on the blocking pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/app_state.h"
#include "core/error.h"
#include "core/pool.h"

namespace murmelo::commands {

inline constexpr char kHistoryNotReady[] = "history store not ready";

// The entries as a JSON array, newest first: `limit` defaults to 100; `kind` "edit_mode" lists edits, any
// other text dictations, none both.
core::Result<nlohmann::ordered_json> list_history(AppState& state, const std::optional<std::string>& query,
                                                  std::optional<std::uint32_t> limit,
                                                  const std::optional<std::string>& kind,
                                                  core::BlockingPool& pool = core::runtime::blocking());

// null once the entry and its recording are gone; a missing id is not an error. Sends no event.
core::Result<nlohmann::ordered_json> delete_history_entry(
    AppState& state, std::int64_t id, core::BlockingPool& pool = core::runtime::blocking());

// null once every entry and recording is gone. Sends no event.
core::Result<nlohmann::ordered_json> purge_history(AppState& state,
                                                   core::BlockingPool& pool = core::runtime::blocking());

}  // namespace murmelo::commands
