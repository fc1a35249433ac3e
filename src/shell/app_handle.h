#pragma once
// The application handle: the runtime, the clock and the window layer's interfaces, and
// the orderly stop. The window layer builds it; the shell hands it to every command, tray
// action and background task. Only platform headers here, so the window layer can hand
// it out without the shell's state.

#include "platform/clock.h"
#include "platform/http_client.h"
#include "platform/runtime.h"
#include "platform/shutdown.h"
#include "platform/ui.h"

#include <memory>

namespace quorvik {

// The application handle: the runtime, the clock and the window layer's interfaces.
struct AppHandle {
  Runtime* runtime = nullptr;
  std::shared_ptr<Clock> clock = system_clock();
  std::shared_ptr<EventEmitter> events;
  std::shared_ptr<Tray> tray;
  std::shared_ptr<MainWindow> window;
  std::shared_ptr<FolderPicker> folder_picker;
  std::shared_ptr<BrowserOpener> browser;
  std::shared_ptr<AppControl> control;
  std::shared_ptr<Shutdown> shutdown = std::make_shared<Shutdown>();
};
using AppHandlePtr = std::shared_ptr<AppHandle>;

}  // namespace quorvik
