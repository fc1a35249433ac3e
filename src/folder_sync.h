#pragma once
// Folder sync: one watched folder taken as a whole (every accepted file in it now goes
// through fingerprint, duplicate check and per-file processing, archives through the
// archive step), and the runs around it that keep the engine's sync status.

#include "sync_engine.h"

#include <memory>
#include <string>

namespace quorvik {

inline constexpr const char* SYNC_PROGRESS_EVENT = "sync-progress";

// The whole-folder run. Its only error is "Folder not found or not active".
// Files are read on `pool`, the blocking pool.
Task<Result<SyncResult>> sync_folder(std::shared_ptr<SyncEngine> engine, std::shared_ptr<EventEmitter> events,
                                     asio::thread_pool& pool, std::string folder_id);

// One folder with the sync status around it (the sync_folder command, a scheduled sync).
Task<Result<SyncResult>> sync_folder_with_status(std::shared_ptr<SyncEngine> engine,
                                                 std::shared_ptr<EventEmitter> events, asio::thread_pool& pool,
                                                 std::string folder_id);

// Every active folder in turn with the sync status around the run; a failing folder is
// logged and counts as one error. Fails only when the folder list cannot be read.
Task<Result<SyncResult>> sync_all(std::shared_ptr<SyncEngine> engine, std::shared_ptr<EventEmitter> events,
                                  asio::thread_pool& pool);

}  // namespace quorvik
