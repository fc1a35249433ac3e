#pragma once
// The tray's menu actions and tooltip. The window layer builds the indicator and its
// menu and calls these; they only log, flip the pause flag and start short tasks.

#include "shell/app_state.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvik {

inline constexpr const char* TRAY_ITEM_OPEN = "open";
inline constexpr const char* TRAY_ITEM_SYNC_ALL = "sync_all";
inline constexpr const char* TRAY_ITEM_PAUSE_ALL = "pause_all";
inline constexpr const char* TRAY_ITEM_QUIT = "quit";
inline constexpr const char* TRAY_DEFAULT_TOOLTIP = "Quorvik Desktop";

struct TrayMenuItem {
  const char* id;  // nullptr for a separator
  const char* text;
};
// Top to bottom; the texts never change after set-up.
inline constexpr TrayMenuItem TRAY_MENU[] = {
    {TRAY_ITEM_OPEN, "Open Quorvik Desktop"}, {TRAY_ITEM_SYNC_ALL, "Sync All Folders"}, {nullptr, nullptr},
    {TRAY_ITEM_PAUSE_ALL, "Pause All Watchers"}, {nullptr, nullptr}, {TRAY_ITEM_QUIT, "Quit"}};

// True when the last use of the pause item paused the watchers. Process-wide, memory only.
extern std::atomic<bool> WATCHERS_PAUSED;

std::string tray_tooltip_text(uint32_t pending_count);
void update_tray_tooltip(const AppHandle& app, uint32_t pending_count);

// A chosen menu item (compared exactly); any other id does nothing.
void handle_tray_menu_event(const AppHandlePtr& app, const AppStatePtr& state, std::string_view item_id);
// A double click (or the indicator's secondary activation) opens the window.
void open_main_window(const AppHandle& app);

Task<void> run_tray_sync_all(AppHandlePtr app, std::shared_ptr<SyncEngine> engine);
Task<void> pause_all_watchers(SharedWatcherManager watchers);
Task<void> resume_all_watchers(DatabasePtr db, SharedWatcherManager watchers);

}  // namespace quorvik
