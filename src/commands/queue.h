#pragma once
// The review queue: pages of entries waiting for a decision, one entry whole, rejecting.
// Approval happens in the web workspace; the approve commands only point there.

#include "shell/app_state.h"
#include "util/json.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvik {

inline constexpr std::string_view APPROVAL_REFUSAL_TEXT =
    "Approving from the desktop app is no longer supported -- review and approve intake documents from the web "
    "app's Inbox (Settings \u2192 the app's server URL \u2192 /inbox) instead.";

Task<Result<OrderedJson>> get_queue(AppStatePtr state, std::optional<std::string> profile_id,
                                    std::optional<std::string> status, std::optional<uint32_t> page,
                                    std::optional<uint32_t> per_page);
Task<Result<OrderedJson>> get_queue_entry(AppStatePtr state, std::string entry_id);
Task<Result<OrderedJson>> reject_entry(AppStatePtr state, std::string entry_id, std::string reason,
                                       std::optional<std::string> note);
// Always fails with "Failed to approve and post entry: " and the refusal.
Task<Result<OrderedJson>> approve_entry(std::string entry_id, std::optional<Json> overrides);
// {"failed": [{"entry_id", "error"}...], "succeeded": 0, "total": n}; never fails.
Task<Result<OrderedJson>> bulk_approve(std::vector<std::string> entry_ids);

}  // namespace quorvik
