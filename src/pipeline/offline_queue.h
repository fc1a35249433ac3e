#pragma once
// Files parked while the service cannot be reached, kept in the table offline_queue and
// retried later by the drain. The store keeps no state of its own: everything is in
// the table.

#include "db/database.h"
#include "platform/clock.h"
#include "pipeline/spool.h"
#include "util/result.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvik {

inline constexpr int64_t MAX_OFFLINE_QUEUE_ITEMS = 500;
inline constexpr uint32_t MAX_OFFLINE_RETRIES = 10;
// Wait after the n-th failed attempt (n = 1, 2, 3, 4, then 5 and more).
inline constexpr std::array<int64_t, 5> RETRY_BACKOFF_SECS = {120, 600, 3600, 14400, 86400};

std::chrono::seconds retry_backoff(uint32_t failures);

struct OfflineQueueItem {
  std::string id;
  std::string folder_config_id;
  std::string profile_id;
  std::string file_path;
  std::string file_hash;
  std::string file_name;
  int64_t file_size_bytes = 0;
  std::string file_extension;
  std::optional<std::string> local_classification;
  uint32_t retry_count = 0;
  std::optional<std::string> next_retry_at;
  std::optional<std::string> last_error;
  std::string queued_at;
};

class OfflineQueue {
 public:
  // `spool`: the folder of the parked files' private copies (see spool.h); by default the
  // one in the program's data folder.
  // `free_space`: how the room left for a copy is asked (tests give their own).
  explicit OfflineQueue(DatabasePtr db, std::shared_ptr<Clock> clock = system_clock(),
                        std::optional<std::filesystem::path> spool = std::nullopt, FreeSpaceProbe free_space = {});

  // Refuses at 500 rows or more ("Offline queue is full (max 500 items)") and for a
  // folder that has been removed (FOLDER_REMOVED_MESSAGE); the new row is due at once.
  Task<Result<void>> enqueue(OfflineQueueItem item);
  // All rows, those given up included; 0 when they cannot be counted.
  Task<int64_t> count();
  // Deletes the row and the spooled copy of its file, when it names one.
  Task<Result<void>> remove(std::string id);
  // The item is done: its row (when still there) and its spooled copy go.
  Task<void> discard(OfflineQueueItem item);
  // Removes a spooled copy that no row names (any more); a failure is logged.
  void remove_copy(const std::filesystem::path& copy) const;
  // The file paths of all rows.
  Task<Result<std::set<std::string>>> file_paths();
  // Due rows (next attempt reached, fewer than 10 failures), oldest queued first. Rows
  // that cannot be read are left out.
  Task<Result<std::vector<OfflineQueueItem>>> dequeue_ready();
  // Counts one failed attempt and moves the next attempt on by the back-off schedule.
  Task<Result<void>> mark_failed(std::string id, std::string error);

  const DatabasePtr& database() const { return db_; }
  const std::shared_ptr<Clock>& clock() const { return clock_; }
  const std::filesystem::path& spool() const { return spool_; }
  const FreeSpaceProbe& free_space() const { return free_space_; }

 private:
  DatabasePtr db_;
  std::shared_ptr<Clock> clock_;
  std::filesystem::path spool_;
  FreeSpaceProbe free_space_;
};

}  // namespace quorvik
