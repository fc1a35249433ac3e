/*
 * Manages the folder configurations in folder_repo together with the live watchers in
 * watcher_manager, the folder id tying one to the other. Adding a folder or switching it on writes
 * the row first and then starts a watcher if the mode is realtime; removing one stops its watcher
 * before the row goes. Results of starting or stopping a watcher do not fail a command, whereas a
 * failed write to the repository does. Removal also cleans up the files that the deleted entries
 * had kept.
 */
#include "commands/folders.h"

#include "intake/archived_documents.h"
#include "commands/cloud_folders.h"
#include "commands/records.h"
#include "util/encoding.h"
#include "util/log.h"
#include "util/time.h"

#include <fmt/format.h>

#include <filesystem>
#include <set>

namespace quorvik {
namespace {

auto logger() { return get_logger("quorvik_desktop_lib::commands::folders"); }

// Both the mode a new folder gets when none is given and the one mode for which a watcher is
// started here.
constexpr const char* REALTIME = "realtime";

// The path without trailing '/' (the root stays "/"), so routing compares like with like.
std::string without_trailing_separator(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // By now "/srv/in//" has become "/srv/in" and "//" has become "/"; an empty path comes back
  // empty.
  return path;
}

}  // namespace

Task<Result<OrderedJson>> list_folders(AppStatePtr state, std::optional<std::string> profile_id) {
  auto rows = co_await state->folder_repo.list_folder_rows(std::move(profile_id));
  if (!rows) co_return std::move(rows).error();
  std::vector<FolderSummary> folders;
  // The false is a placeholder until the watcher manager has been asked below.
  for (const auto& row : *rows) folders.push_back(FolderSummary{row, false});
  std::vector<std::string> ids;
  for (const auto& f : folders) ids.push_back(f.id);
  std::vector<bool> watching;
  {
    // One call answers for all the ids under a single lock, and the inner scope releases it before
    // the JSON is built. The answers are matched by position, so ids and folders must stay in the
    // same order.
    auto watchers = co_await state->watcher_manager->lock();
    watching = watchers->watching(ids);
  }
  for (size_t i = 0; i < folders.size(); ++i) folders[i].is_watching = watching[i];
  co_return to_json_list(folders);
}

Task<Result<OrderedJson>> add_folder(AppStatePtr state, CreateFolderInput config) {
  // A share that does not answer is said to, within a moment, not waited on.
  const auto look = look_at_path(config.folder_path);
  // Tested before the other two, since a look without an answer cannot tell a missing folder from
  // a file.
  if (!look.answered()) co_return Error(fmt::format("Folder path does not answer: {}", config.folder_path));
  if (look.state == PathLook::State::Missing)
    co_return Error(fmt::format("Folder path does not exist: {}", config.folder_path));
  if (!look.is_directory()) co_return Error(fmt::format("Path is not a directory: {}", config.folder_path));

  NewFolder f;
  f.id = uuid_v4();
  f.created_at = now_rfc3339();
  f.profile_id = config.profile_id;
  f.entity_id = config.entity_id;
  f.folder_path = without_trailing_separator(config.folder_path);
  f.display_name = config.display_name;
  // Options left out get their defaults here, and the summary below copies from f, so the page is
  // shown the values that were sent to be stored, such as 0.92 for an absent threshold.
  f.document_type = config.document_type.value_or("auto_detect");
  f.watch_mode = config.watch_mode.value_or(REALTIME);
  f.auto_post_threshold = config.auto_post_threshold.value_or(0.92);
  f.archive_behaviour = config.archive_behaviour.value_or("leave");
  f.watch_subdirs = config.watch_subdirs.value_or(false);
  f.cloud_provider = detect_cloud_provider(f.folder_path);
  // A link or a "/./" names a folder the profile may watch already: its folders are looked
  // at too, side by side and off the database lock (a share among them answers or not
  // within the one limit), and those that are this very directory refuse it.
  std::vector<std::string> same_folders;
  if (auto known = co_await state->folder_repo.list_folder_rows(f.profile_id)) {
    std::vector<std::filesystem::path> paths;
    for (const auto& row : *known) paths.emplace_back(row.folder_path);
    // The looks are read by the index of the row they came from, so paths must keep one element
    // per row, in the same order.
    const auto looks = look_at_paths(paths);
    for (size_t i = 0; i < looks.size(); ++i)
      if (looks[i].is_same_directory(look)) same_folders.push_back((*known)[i].id);
  }

  // Filled before f is moved into create_folder, after which its strings can no longer be relied
  // on. The id is left for later, as it comes from the answer of that call.
  FolderSummary s;
  s.profile_id = f.profile_id;
  s.entity_id = f.entity_id;
  s.folder_path = f.folder_path;
  s.display_name = f.display_name;
  s.document_type = f.document_type;
  s.watch_mode = f.watch_mode;
  s.auto_post_enabled = true;
  s.auto_post_threshold = f.auto_post_threshold;
  s.is_active = true;
  s.cloud_provider = f.cloud_provider;
  s.files_processed = 0;
  const bool subdirs = f.watch_subdirs;

  auto created = co_await state->folder_repo.create_folder(std::move(f), std::move(same_folders));
  if (!created) {
    // Passed on without the prefix used for other failures, so the caller receives exactly this
    // message.
    if (created.error().message == FOLDER_ALREADY_WATCHED) co_return std::move(created).error();
    co_return Error(fmt::format("Failed to create folder config: {}", created.error()));
  }
  // From here on the id that create_folder answered is used, both for the watcher and in the
  // reply, not the one generated above.
  s.id = std::move(*created);

  // The row already exists at this point, so a watcher that fails to start is logged and the
  // command still succeeds; is_watching is set just on success.
  if (s.watch_mode == REALTIME) {
    auto watchers = co_await state->watcher_manager->lock();
    auto w = watchers->watch_folder(s.id, s.folder_path, subdirs);
    if (w)
      s.is_watching = true;
    else
      logger()->warn("Failed to start watcher for {}: {}", s.id, w.error());
  }
  logger()->info("Added folder: {} -> {} (mode: {})", s.display_name, s.folder_path, s.watch_mode);
  co_return to_json(s);
}

Task<Result<OrderedJson>> update_folder(AppStatePtr state, std::string folder_id, FolderUpdate u) {
  // One timestamp serves every field changed by this call. Fields that are absent are left alone,
  // and the first failing write returns at once, so the fields after it are not attempted.
  const std::string now = now_rfc3339();
  auto& repo = state->folder_repo;
  if (u.display_name)
    if (auto r = co_await repo.update_field(folder_id, "display_name", *u.display_name, now); !r)
      co_return std::move(r).error();
  if (u.document_type)
    if (auto r = co_await repo.update_field(folder_id, "document_type", *u.document_type, now); !r)
      co_return std::move(r).error();
  if (u.watch_mode)
    if (auto r = co_await repo.update_field(folder_id, "watch_mode", *u.watch_mode, now); !r)
      co_return std::move(r).error();
  if (u.auto_post_threshold)
    if (auto r = co_await repo.update_folder_threshold(folder_id, *u.auto_post_threshold, now); !r)
      co_return std::move(r).error();
  if (u.is_active)
    if (auto r = co_await repo.set_folder_active(folder_id, *u.is_active, now); !r) co_return std::move(r).error();
  co_return OrderedJson(nullptr);
}

Task<Result<OrderedJson>> toggle_folder_active(AppStatePtr state, std::string folder_id, bool active) {
  if (auto r = co_await state->folder_repo.set_folder_active(folder_id, active, now_rfc3339()); !r)
    co_return std::move(r).error();
  if (active) {
    // The caller gives just an id, so the path, mode and subfolder setting for the watcher are
    // read back from the repository.
    auto info = co_await state->folder_repo.get_folder_watch_info(folder_id);
    if (!info) co_return Error("Folder not found");
    if (info->watch_mode == REALTIME) {
      auto watchers = co_await state->watcher_manager->lock();
      (void)watchers->watch_folder(folder_id, info->folder_path, info->watch_subdirs);
    }
  } else {
    // Done whatever the watch mode is, and the result is ignored, so switching off does not depend
    // on a watcher having been running.
    auto watchers = co_await state->watcher_manager->lock();
    (void)watchers->unwatch_folder(folder_id);
  }
  co_return OrderedJson(nullptr);
}

Task<Result<OrderedJson>> remove_folder(AppStatePtr state, std::shared_ptr<EventEmitter> events, std::string folder_id,
                                        bool clear_history) {
  {
    // Stopped before the row is deleted, so the watcher does not go on reporting files for a
    // folder that no longer has a configuration.
    auto watchers = co_await state->watcher_manager->lock();
    (void)watchers->unwatch_folder(folder_id);
  }
  // The documents its entries kept from archives go with the entries that no longer
  // wait: all of them with the history, none that stays in the review queue.
  auto waited = co_await state->history_repo.list_review_file_paths(folder_id);
  // The review paths had to be read before this: once the entries have ended, their paths can no
  // longer be found by asking which ones wait.
  auto removed = co_await state->folder_repo.delete_folder(folder_id, clear_history, now_rfc3339());
  if (!removed) co_return std::move(removed).error();
  // Reached only after the delete succeeded; a failed one returns above with the queued copies
  // still in place.
  for (const auto& copy : removed->queue_copies) state->offline_queue->remove_copy(copy);
  for (const auto& row : removed->ended) tell_error_ending(events, row.id, row.file_name, FOLDER_REMOVED_MESSAGE);
  if (waited) {
    auto waiting = co_await state->history_repo.list_review_file_paths(folder_id);
    // Unread, nothing goes now: the next start removes what no entry waits for.
    if (waiting) {
      // What goes is the difference of the two lists: if a, b and c waited before and b still
      // waits, a and c are removed.
      const std::set<std::string> still(waiting->begin(), waiting->end());
      std::vector<std::string> done;
      for (auto& p : *waited)
        if (!still.count(p)) done.push_back(std::move(p));
      remove_archived_documents(state->app_data_dir, done);
    }
  }
  logger()->info("Removed folder: {}", folder_id);
  co_return OrderedJson(nullptr);
}

Task<Result<OrderedJson>> pick_folder(AppHandlePtr app) {
  // Having no picker gives the same null as a cancelled choice, so the page has one case to
  // handle.
  if (!app->folder_picker) co_return OrderedJson(nullptr);
  auto chosen = co_await app->folder_picker->pick_folder();
  if (!chosen) co_return OrderedJson(nullptr);
  co_return OrderedJson(*chosen);
}

}  // namespace quorvik
