#pragma once
// The desktop application over GTK: one instance per user session, the hidden main
// window with the start page, the command bridge, events to the page, the tray icon and
// deep links. This header has no GTK in it; the program's shell plugs in through the
// hooks below.

#include "config/app_config.h"
#include "shell/app_handle.h"
#include "facilities/facilities.h"
#include "util/json.h"
#include "util/result.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvik {

// Answers one program command ("get_settings", ...) from the workspace page. A name the
// table does not have answers the error "Command {} not found". The answer reaches the
// page as it is: a record keeps its keys in declaration order.
using CommandDispatcher = std::function<Task<Result<OrderedJson>>(std::string name, Json args)>;

// Receives the "deep-link://new-url" event: its payload is the JSON text of an array of
// the URLs (of the deep-link scheme) that reached the program.
using DeepLinkListener = std::function<void(const std::string& payload)>;

// Registers the listener of deep links. URLs that arrived before it (or while the set-up
// ran) are handed to it as soon as the set-up has returned.
using DeepLinkSubscription = std::function<void(DeepLinkListener)>;

struct GuiHooks {
  // Runs once on the main thread, after the hidden window and the tray icon exist and
  // before any deep link is delivered, with the application handle the window layer
  // fills (runtime, events to the page in order, the window "main", the tray icon "main",
  // folder picker, browser, control: quit(0) = the tray's Quit). An error ends the
  // program with its message.
  std::function<Result<void>(const AppHandlePtr& app, const DeepLinkSubscription& listen_deep_links)> setup;
  // The likely cause of a failed set-up in plain words, which the failure dialog shows
  // above the technical text; nullopt: none to tell.
  std::function<std::optional<std::string>(const Error& failure)> likely_cause;
  // Runs on the main thread as the application starts, before the window and the tray are
  // built, so work that needs neither (opening the database) can overlap with them; what
  // it starts is joined by `setup`.
  std::function<void(const AppHandlePtr& app)> begin_setup;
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

  // The handle exists from construction on (its parts act once the application runs),
  // so facilities can be registered with it before run().
  const AppHandlePtr& app_handle() const;
  FacilityRegistry& facilities();

  // Runs the application on the calling (main) thread. A second launch hands its
  // arguments to the running instance and returns at once. Returns the exit code.
  int run(int argc, char** argv);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvik
