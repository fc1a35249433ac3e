#pragma once
// The processing window: how many files the agent works on side by side, whatever pass
// they come from (the watcher, a folder sync, the start-up recovery, an archive's
// entries). Every pass hands its files to the one window, a file at a time as places
// come free, so a burst holds no more than the window's files in progress, the passes
// that run together take turns, and a slow, held or huge file holds up no other.

#include "platform/async_mutex.h"
#include "platform/runtime.h"
#include "platform/shutdown.h"

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace quorvik {

// Files in progress side by side: the width lets a burst's writes share commits and lets
// the other files go on while one waits for the service or for another program's lock.
inline constexpr size_t FILES_IN_FLIGHT = 64;
// Every file in flight has a network thread for its call the moment it makes one, with
// threads to spare for the drain, health polling and the commands.
static_assert(FILES_IN_FLIGHT + 16 <= NETWORK_THREADS);

// A counting semaphore whose places go in the order they were asked for.
class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(size_t places) : free_(places) {}
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // A held place, freed when it goes (or at release()).
  class Place {
   public:
    Place() = default;
    explicit Place(AsyncSemaphore* s) : s_(s) {}
    Place(Place&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    Place& operator=(Place&& o) noexcept {
      if (this != &o) {
        release();
        s_ = std::exchange(o.s_, nullptr);
      }
      return *this;
    }
    ~Place() { release(); }
    void release() {
      if (s_) std::exchange(s_, nullptr)->give_back();
    }
    bool held() const { return s_ != nullptr; }

   private:
    AsyncSemaphore* s_ = nullptr;
  };

  Task<Place> acquire();
  // Places held now, and the most ever held at once.
  size_t in_use() const;
  size_t most_in_use() const;

 private:
  void give_back();
  mutable std::mutex m_;
  size_t free_;
  size_t in_use_ = 0;
  size_t most_in_use_ = 0;
  std::deque<Resume> waiters_;
};

class ProcessingWindow {
 public:
  // `shutdown`: once it is stopping, no pass gets a place. Each file takes the stop's work
  // token itself once it holds its claim, so the stop never waits for a file that is only
  // waiting (for another program's lock, say).
  ProcessingWindow(size_t width, std::shared_ptr<Shutdown> shutdown);
  ProcessingWindow(const ProcessingWindow&) = delete;
  ProcessingWindow& operator=(const ProcessingWindow&) = delete;

  size_t width() const { return width_; }
  // Places held by files now, and the most ever held at once.
  size_t in_flight() const { return places_.in_use(); }
  size_t most_in_flight() const { return places_.most_in_use(); }

  // The place a running file holds. A file whose work hands further files to the window
  // and waits for them (an archive's entries) gives its place back first, so files that
  // wait for their own files never fill the window.
  class Seat {
   public:
    Seat() = default;
    void give_back() {
      if (place_) place_->release();
    }
    // After give_back: waits for a place again, in turn with every other file. A file that
    // waits for something other than the window (another pass over its path) gives its
    // place back meanwhile, so such waits never fill the window.
    Task<void> take_again() {
      if (!place_ || place_->held()) co_return;
      *place_ = co_await places_->acquire();
    }

   private:
    friend class ProcessingWindow;
    friend class WindowPass;
    std::shared_ptr<AsyncSemaphore::Place> place_;
    AsyncSemaphore* places_ = nullptr;
  };

 private:
  friend class WindowPass;
  size_t width_;
  std::shared_ptr<Shutdown> shutdown_;
  AsyncSemaphore places_;
};

// One pass's files in the window: each waits for its place, and the pass for all of them.
class WindowPass {
 public:
  explicit WindowPass(ProcessingWindow& window);
  WindowPass(const WindowPass&) = delete;
  WindowPass& operator=(const WindowPass&) = delete;

  // Waits for a place (passes that run together take turns); none once the stop has
  // come, and then the pass ends there: its files not started are left untouched.
  Task<std::optional<AsyncSemaphore::Place>> place();
  // Starts `job` in the place, side by side with the others; the place comes free when it
  // ends. An exception that escapes it is logged. Name a capturing lambda before a
  // co_await rather than inside one (GCC 12, see run_blocking).
  template <class Job>  // Job: callable (ProcessingWindow::Seat) -> Task<void>
  void run(AsyncSemaphore::Place place, Job job) {
    ProcessingWindow::Seat seat;
    seat.place_ = std::make_shared<AsyncSemaphore::Place>(std::move(place));
    seat.places_ = &window_.places_;
    launch(seat, job(seat));
  }
  // Once every file started by this pass has ended.
  Task<void> finished();
  // No file of this pass is in progress now.
  bool idle() const;

 private:
  struct State {
    std::mutex m;
    size_t running = 0;
    std::optional<Resume> waiter;
  };
  void launch(ProcessingWindow::Seat seat, Task<void> job);
  static Task<void> run_one(std::shared_ptr<State> state, ProcessingWindow::Seat seat, Task<void> job);

  ProcessingWindow& window_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::optional<asio::any_io_executor> executor_;
};

}  // namespace quorvik
