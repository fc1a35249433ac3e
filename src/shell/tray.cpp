/*
 * Shows the pending count in the tray's tooltip and turns tray menu clicks into actions on the
 * running agent. The menu handler itself only opens the window, flips the pause flag or quits;
 * syncing, pausing and resuming are spawned as tasks on the runtime, so a click does not wait for
 * them. Pausing and resuming both take the watcher manager's lock before they touch it.
 */
#include "shell/tray.h"

#include "intake/folder_sync.h"
#include "util/log.h"

namespace quorvik {
namespace {
auto logger() { return get_logger("quorvik_desktop_lib::tray"); }
}  // namespace

std::atomic<bool> WATCHERS_PAUSED{false};

std::string tray_tooltip_text(uint32_t pending_count) {
  if (pending_count == 0) return "Quorvik Desktop \u2014 All caught up";
  return fmt::format("Quorvik Desktop \u2014 {} items pending review", pending_count);
}

void update_tray_tooltip(const AppHandle& app, uint32_t pending_count) {
  if (!app.tray) return;
  try {
    app.tray->set_tooltip(tray_tooltip_text(pending_count));
  } catch (...) {
    // A tooltip that cannot be set changes nothing else.
  }
}

void open_main_window(const AppHandle& app) {
  if (!app.window) return;
  try {
    app.window->show_and_focus();
  } catch (...) {
  }
}

// An id that matches none of the items does nothing.
void handle_tray_menu_event(const AppHandlePtr& app, const AppStatePtr& state, std::string_view id) {
  if (id == TRAY_ITEM_OPEN) {
    open_main_window(*app);
  } else if (id == TRAY_ITEM_SYNC_ALL) {
    logger()->info("Tray: Sync All triggered");
    app->runtime->spawn(run_tray_sync_all(app, state->sync_engine));
  } else if (id == TRAY_ITEM_PAUSE_ALL) {
    // The flag picks the direction and is flipped before the task is spawned, so the next click
    // sees the new state even if that task has not run yet.
    if (WATCHERS_PAUSED.load()) {
      logger()->info("Tray: Resuming all watchers");
      WATCHERS_PAUSED.exchange(false);
      app->runtime->spawn(resume_all_watchers(state->db, state->watcher_manager));
    } else {
      logger()->info("Tray: Pausing all watchers");
      WATCHERS_PAUSED.exchange(true);
      app->runtime->spawn(pause_all_watchers(state->watcher_manager));
    }
  } else if (id == TRAY_ITEM_QUIT) {
    logger()->info("Tray: Quit requested");
    if (app->control) app->control->quit(0);
    else std::exit(0);
  }
}

// The pointers are taken by value because the task outlives the menu handler that spawned it; a
// reference could dangle after the first suspension.
Task<void> run_tray_sync_all(AppHandlePtr app, std::shared_ptr<SyncEngine> engine) {
  auto r = co_await sync_all(engine, app->events, app->runtime->blocking_pool());
  if (r) logger()->info("Tray sync complete: {} processed, {} errors", r->processed, r->errors);
  else logger()->error("Tray sync failed: {}", r.error());
}

Task<void> pause_all_watchers(SharedWatcherManager watchers) {
  auto w = co_await watchers->lock();
  w->stop_all();
}

Task<void> resume_all_watchers(DatabasePtr db, SharedWatcherManager watchers) {
  FolderRepository folders(db);
  auto listed = co_await folders.list_realtime_folders();
  std::vector<RealtimeFolder> list = listed ? std::move(*listed) : std::vector<RealtimeFolder>{};
  // Locked only after the folders are read, so the database query does not hold up other users of
  // the manager.
  auto w = co_await watchers->lock();
  for (const auto& f : list) {
    // A folder that cannot be watched is logged and the loop goes on to the rest.
    if (auto r = w->watch_folder(f.id, f.folder_path, f.watch_subdirs); !r)
      logger()->error("Failed to resume watcher for {}: {}", f.id, r.error());
  }
  logger()->info("Resumed {} watchers", list.size());
}

}  // namespace quorvik
