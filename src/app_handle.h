#pragma once
// The application handle: the runtime, the clock and the window layer's interfaces, and
// the orderly stop. The window layer builds it; the shell hands it to every command, tray
// action and background task. Only platform headers here, so the window layer can hand
// it out without the shell's state.

#include "platform/clock.h"
#include "platform/http_client.h"
#include "platform/runtime.h"
#include "platform/ui.h"

#include <atomic>
#include <memory>
#include <utility>

namespace quorvik {

// Lets an orderly stop wait for the file in progress and tells the loops to end.
class Shutdown {
 public:
  bool stopping() const { return stopping_.load(); }
  // From any thread, the moment a stop is asked for: the loops end at their next look,
  // and the transfers in flight, which are asked whether to stop, are woken to ask now.
  void begin() {
    stopping_.store(true);
    wake_http_transfers();
  }

  // Held while one file is processed; the stop waits for none to be held.
  class Work {
   public:
    explicit Work(Shutdown* s) : s_(s) { s_->busy_.fetch_add(1); }
    Work(Work&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    Work(const Work&) = delete;
    ~Work() {
      if (s_) s_->busy_.fetch_sub(1);
    }

   private:
    Shutdown* s_;
  };
  Work work() { return Work(this); }
  bool idle() const { return busy_.load() == 0; }

 private:
  std::atomic<bool> stopping_{false};
  std::atomic<int> busy_{0};
};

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
