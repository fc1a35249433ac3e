#pragma once
// The failed_archives table (the rules of every repository: db/statements.h).

#include "db/database.h"
#include "platform/runtime.h"

#include <optional>
#include <string>

namespace quorvik {

// Archives that could not be unpacked, by fingerprint, so the same bytes are not
// unpacked again (or, when the disk lacked room, not reported again); new content has a
// new fingerprint and is tried afresh.
class FailedArchiveRepository {
 public:
  explicit FailedArchiveRepository(DatabasePtr db) : db_(std::move(db)) {}

  // The message the archive failed with; absent when it never failed (or on a failed
  // query, logged, so the archive is tried).
  Task<std::optional<std::string>> find_failure(std::string file_hash) const;
  // Failures are logged, never passed on.
  Task<void> remember_failure(std::string file_hash, std::string message, std::string now) const;
  // The archive was unpacked after all. Failures are logged, never passed on.
  Task<void> forget_failure(std::string file_hash) const;

 private:
  DatabasePtr db_;
};

}  // namespace quorvik
