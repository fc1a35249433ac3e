#pragma once
// The desktop application over GTK: one instance per user session, the hidden main
// window with the start page, the command bridge, events to the page, the tray icon and
// deep links. This header has no GTK in it; the program's shell plugs in through the
// hooks below.

#include "app_config.h"
#include "platform/gui/facilities.h"
#include "platform/runtime.h"
#include "platform/ui.h"
#include "util/json.h"
#include "util/result.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvik {

// Answers one program command ("get_settings", ...) from the workspace page. A name the
// table does not have answers the error "Command {} not found".
using CommandDispatcher = std::function<Task<Result<Json>>(std::string name, Json args)>;

// Receives the "deep-link://new-url" event: its payload is the JSON text of an array of
// the URLs (of the deep-link scheme) that reached the program.
using DeepLinkListener = std::function<void(const std::string& payload)>;

// What the set-up hook and the rest of the program get of the window layer.
struct AppHandles {
  Runtime* runtime = nullptr;
  std::shared_ptr<EventEmitter> events;     // to the workspace page, in order
  std::shared_ptr<MainWindow> window;       // the window "main"
  std::shared_ptr<Tray> tray;               // the tray icon "main"
  std::shared_ptr<FolderPicker> folder_picker;
  std::shared_ptr<BrowserOpener> browser;
  std::shared_ptr<AppControl> app;          // quit(0) = the tray's Quit
  // Registers the listener of deep links. URLs that arrived before it (or while the
  // set-up ran) are handed to it as soon as the set-up has returned.
  std::function<void(DeepLinkListener)> listen_deep_links;
};

struct GuiHooks {
  // Runs once on the main thread, after the hidden window and the tray icon exist and
  // before any deep link is delivered. An error ends the program with its message.
  std::function<Result<void>(AppHandles&)> setup;
  // The program's commands; without one every name is "not found".
  CommandDispatcher dispatch;
  // The tray menu's items by id: "open", "sync_all", "pause_all", "quit". Without one,
  // "open" shows the window and "quit" quits; the others only log.
  std::function<void(const std::string& item_id)> tray_menu;
  // The orderly stop before the process exits (watchers, scheduler, drain stopped; a
  // file in progress finishes). It is given a bounded time, then the process ends anyway.
  std::function<Task<void>()> orderly_stop;
  // The server address the start page saved (nullopt: none). Read at every decision, so
  // a changed address takes effect at once.
  std::function<std::optional<std::string>()> saved_server_url;
};

class GuiApp {
 public:
  GuiApp(AppContext context, GuiHooks hooks);
  ~GuiApp();
  GuiApp(const GuiApp&) = delete;
  GuiApp& operator=(const GuiApp&) = delete;

  // The handles exist from construction on (they act once the application runs), so
  // facilities can be registered with them before run().
  AppHandles& handles();
  FacilityRegistry& facilities();

  // Runs the application on the calling (main) thread. A second launch hands its
  // arguments to the running instance and returns at once. Returns the exit code.
  int run(int argc, char** argv);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvik
