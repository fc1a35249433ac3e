#pragma once
// The small interfaces through which the core reaches the window layer. The GTK layer
// implements them; tests pass fakes, so the whole agent runs headless.

#include "platform/runtime.h"
#include "util/json.h"
#include "util/result.h"

#include <optional>
#include <string>
#include <string_view>

namespace quorvik {

// Named events to the page. Implementations override emit_json only: it gets the
// payload as JSON text and delivers it as data (never spliced into script). A send that
// fails is dropped: nothing here throws.
class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  virtual void emit_json(std::string_view event, std::string payload_json) noexcept = 0;

  // A map payload: keys in byte order.
  void emit(std::string_view event, const Json& payload) noexcept {
    try {
      emit_json(event, json_dump(payload));
    } catch (...) {
    }
  }
  // A record payload: keys in declaration order.
  void emit(std::string_view event, const OrderedJson& payload) noexcept {
    try {
      emit_json(event, json_dump(payload));
    } catch (...) {
    }
  }

  // An event the workspace page must not miss: held until the workspace has loaded and
  // listens for it, delivered at once when it already does. The window layer overrides
  // emit_json_to_workspace; elsewhere it is an ordinary event.
  virtual void emit_json_to_workspace(std::string_view event, std::string payload_json) noexcept {
    emit_json(event, std::move(payload_json));
  }
  void emit_to_workspace(std::string_view event, const Json& payload) noexcept {
    try {
      emit_json_to_workspace(event, json_dump(payload));
    } catch (...) {
    }
  }
  void emit_to_workspace(std::string_view event, const OrderedJson& payload) noexcept {
    try {
      emit_json_to_workspace(event, json_dump(payload));
    } catch (...) {
    }
  }
};

// The one window.
class MainWindow {
 public:
  virtual ~MainWindow() = default;
  virtual void show_and_focus() = 0;
  virtual void hide() = 0;
};

// The tray icon "main".
class Tray {
 public:
  virtual ~Tray() = default;
  virtual void set_tooltip(const std::string& text) = 0;
};

// The native folder picker; answers the chosen folder or nullopt when cancelled.
// Implementations must not block a runtime thread while the dialog is open.
class FolderPicker {
 public:
  virtual ~FolderPicker() = default;
  virtual Task<std::optional<std::string>> pick_folder() = 0;
};

// Opens a URL in the user's default browser.
class BrowserOpener {
 public:
  virtual ~BrowserOpener() = default;
  virtual Result<void> open(const std::string& url) = 0;
};

// Ends the application in order (watchers, scheduler and drain stopped, a file in
// progress allowed to finish), then exits with `code`.
class AppControl {
 public:
  virtual ~AppControl() = default;
  virtual void quit(int code) = 0;
};

}  // namespace quorvik
