#pragma once
// Folder sync: one watched folder taken as a whole (every accepted file in it now goes
// through fingerprint, duplicate check and per-file processing, archives through the
// archive step), and the runs around it that keep the engine's sync status. A pass hands
// its files to the engine's processing window, so it works on as many files side by side
// as the watcher does; its counts and its last "sync-progress" event are final once its
// last file has ended.

#include "pipeline/sync_engine.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quorvik {

inline constexpr const char* SYNC_PROGRESS_EVENT = "sync-progress";

// The whole-folder run. Its only error is "Folder not found or not active".
// Files are read on `pool`, the blocking pool.
Task<Result<SyncResult>> sync_folder(std::shared_ptr<SyncEngine> engine, std::shared_ptr<EventEmitter> events,
                                     asio::thread_pool& pool, std::string folder_id);

// An archive the watcher found, taken through the archive step as a pass of that one
// file: a failure of the archive reaches the page as that pass's "sync-progress", with
// its counts, held for the workspace page until it listens.
Task<SyncResult> take_found_archive(std::shared_ptr<SyncEngine> engine, std::shared_ptr<EventEmitter> events,
                                    asio::thread_pool& pool, std::string folder_id, std::filesystem::path path,
                                    std::string name, std::string hash, ProcessingWindow::Seat seat = {});

// Folders one after another: each folder's files are handed to the window once the
// folder before it has handed all of its own, so the window does not empty out at the end
// of every folder. `on_folder` is told the folder being synced: the first one whose
// files are not all done. Each folder's result (or its failure) in the order given; the
// stop ends the run between files.
using FolderResults = std::vector<std::pair<std::string, Result<SyncResult>>>;
Task<FolderResults> sync_folders(std::shared_ptr<SyncEngine> engine, std::shared_ptr<EventEmitter> events,
                                 asio::thread_pool& pool, std::vector<std::string> folder_ids,
                                 std::function<void(const std::string&)> on_folder = {});

// One folder with the sync status around it (the sync_folder command, a scheduled sync).
Task<Result<SyncResult>> sync_folder_with_status(std::shared_ptr<SyncEngine> engine,
                                                 std::shared_ptr<EventEmitter> events, asio::thread_pool& pool,
                                                 std::string folder_id);

// Every active folder in turn with the sync status around the run; a failing folder is
// logged and counts as one error. Fails only when the folder list cannot be read.
Task<Result<SyncResult>> sync_all(std::shared_ptr<SyncEngine> engine, std::shared_ptr<EventEmitter> events,
                                  asio::thread_pool& pool);

}  // namespace quorvik
