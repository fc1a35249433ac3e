#pragma once
// The watched folders: list, add, change, switch on and off, remove, and the native picker.
// A command never holds the database lock and the watcher-manager lock together.

#include "shell/app_state.h"
#include "commands/record_reader.h"
#include "util/json.h"

#include <optional>
#include <string>

namespace quorvik {

struct FolderUpdate {
  std::optional<std::string> display_name;
  std::optional<std::string> document_type;
  std::optional<std::string> watch_mode;
  std::optional<double> auto_post_threshold;
  std::optional<bool> is_active;
};

Task<Result<OrderedJson>> list_folders(AppStatePtr state, std::optional<std::string> profile_id);
Task<Result<OrderedJson>> add_folder(AppStatePtr state, CreateFolderInput config);
Task<Result<OrderedJson>> update_folder(AppStatePtr state, std::string folder_id, FolderUpdate update);
Task<Result<OrderedJson>> toggle_folder_active(AppStatePtr state, std::string folder_id, bool active);
// The rows it ends (files that waited to be uploaded) are told to the page through `events`.
Task<Result<OrderedJson>> remove_folder(AppStatePtr state, std::shared_ptr<EventEmitter> events, std::string folder_id,
                                        bool clear_history);
// The chosen folder's path, or null when the picker was cancelled.
Task<Result<OrderedJson>> pick_folder(AppHandlePtr app);

}  // namespace quorvik
