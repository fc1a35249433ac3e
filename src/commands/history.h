#pragma once
// The history: pages of every processed file, the CSV export, and clearing it by scope.

#include "shell/app_state.h"
#include "util/json.h"

#include <optional>
#include <string>

namespace quorvik {

Task<Result<OrderedJson>> get_history(AppStatePtr state, std::optional<std::string> profile_id,
                                      std::optional<std::string> status, std::optional<uint32_t> page,
                                      std::optional<uint32_t> per_page);
// The CSV as one JSON string.
Task<Result<OrderedJson>> export_history_csv(AppStatePtr state, asio::thread_pool& pool,
                                             std::optional<std::string> profile_id,
                                             std::optional<std::string> status, std::optional<std::string> from_date,
                                             std::optional<std::string> to_date);
// Scopes "all", "folder" and "profile" (exactly); {"deleted_count": n}. A failed delete is
// "Database error: {}", never a count of 0.
Task<Result<OrderedJson>> clear_history(AppStatePtr state, std::string scope, std::optional<std::string> scope_id);

}  // namespace quorvik
