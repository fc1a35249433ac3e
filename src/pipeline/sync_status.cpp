/*
 * Keeps one list entry for each live Run under the board's mutex, and works out the reported
 * status from that list alone.
 */
#include "pipeline/sync_status.h"

#include <algorithm>

namespace quorvik {

SyncStatusBoard::Run::Run(SyncStatusBoard& board) : board_(board) {
  std::lock_guard lock(board_.mutex_);
  id_ = board_.next_id_++;
  board_.runs_.emplace_back(id_, std::nullopt);
}

SyncStatusBoard::Run::~Run() {
  std::lock_guard lock(board_.mutex_);
  std::erase_if(board_.runs_, [this](const auto& run) { return run.first == id_; });
}

void SyncStatusBoard::Run::working_on(std::optional<std::string> folder_id) {
  std::lock_guard lock(board_.mutex_);
  // Found by id, not by a stored position, because erasing another run shifts the entries behind
  // it.
  auto it = std::find_if(board_.runs_.begin(), board_.runs_.end(), [this](const auto& run) { return run.first == id_; });
  if (it != board_.runs_.end()) it->second = std::move(folder_id);
}

SyncStatusBoard::Snapshot SyncStatusBoard::snapshot() const {
  std::lock_guard lock(mutex_);
  Snapshot s;
  s.is_syncing = !runs_.empty();
  // Searched from the newest: with runs on "a", "b" and nullopt, "b" is reported.
  auto latest = std::find_if(runs_.rbegin(), runs_.rend(), [](const auto& run) { return run.second.has_value(); });
  if (latest != runs_.rend()) s.current_folder_id = latest->second;
  return s;
}

}  // namespace quorvik
