#include "platform/processing_window.h"

#include "util/log.h"

namespace quorvik {

namespace {
auto logger() { return get_logger("quorvik_desktop_lib::runtime"); }
}  // namespace

// ---- AsyncSemaphore ----

Task<AsyncSemaphore::Place> AsyncSemaphore::acquire() {
  {
    // Free and nobody ahead: taken at once, without a round trip through the executor.
    std::lock_guard l(m_);
    if (free_ > 0 && waiters_.empty()) {
      --free_;
      most_in_use_ = std::max(most_in_use_, ++in_use_);
      co_return Place(this);
    }
  }
  co_await suspend_with([this](Resume resume) {
    std::unique_lock l(m_);
    if (free_ > 0 && waiters_.empty()) {
      --free_;
      most_in_use_ = std::max(most_in_use_, ++in_use_);
      l.unlock();
      resume();
      return;
    }
    waiters_.push_back(std::move(resume));
  });
  co_return Place(this);
}

void AsyncSemaphore::give_back() {
  std::unique_lock l(m_);
  if (waiters_.empty()) {
    ++free_;
    --in_use_;
    return;
  }
  // The place goes to the first waiter as it is: still in use.
  Resume next = std::move(waiters_.front());
  waiters_.pop_front();
  l.unlock();
  next();
}

size_t AsyncSemaphore::in_use() const {
  std::lock_guard l(m_);
  return in_use_;
}

size_t AsyncSemaphore::most_in_use() const {
  std::lock_guard l(m_);
  return most_in_use_;
}

// ---- ProcessingWindow ----

ProcessingWindow::ProcessingWindow(size_t width, std::shared_ptr<Shutdown> shutdown)
    : width_(width), shutdown_(shutdown ? std::move(shutdown) : std::make_shared<Shutdown>()), places_(width) {}

// ---- WindowPass ----

WindowPass::WindowPass(ProcessingWindow& window) : window_(window) {}

Task<std::optional<AsyncSemaphore::Place>> WindowPass::place() {
  if (!executor_) executor_ = co_await asio::this_coro::executor;
  if (window_.shutdown_->stopping()) co_return std::nullopt;
  auto p = co_await window_.places_.acquire();
  // The wait may have been long: the stop that came meanwhile ends the pass here.
  if (window_.shutdown_->stopping()) co_return std::nullopt;
  co_return std::optional<AsyncSemaphore::Place>(std::move(p));
}

void WindowPass::launch(ProcessingWindow::Seat seat, Task<void> job) {
  {
    std::lock_guard l(state_->m);
    ++state_->running;
  }
  asio::co_spawn(*executor_, run_one(state_, std::move(seat), std::move(job)), asio::detached);
}

Task<void> WindowPass::run_one(std::shared_ptr<State> state, ProcessingWindow::Seat seat, Task<void> job) {
  try {
    co_await std::move(job);
  } catch (const std::exception& e) {
    // One file's failure (memory, say) must not end its pass or shrink the window.
    logger()->error("A file in progress failed: {}", e.what());
  } catch (...) {
    logger()->error("A file in progress failed");
  }
  seat.give_back();
  std::optional<Resume> waiter;
  {
    std::lock_guard l(state->m);
    if (--state->running == 0) waiter = std::exchange(state->waiter, std::nullopt);
  }
  if (waiter) (*waiter)();
}

bool WindowPass::idle() const {
  std::lock_guard l(state_->m);
  return state_->running == 0;
}

Task<void> WindowPass::finished() {
  co_await suspend_with([this](Resume resume) {
    std::unique_lock l(state_->m);
    if (state_->running == 0) {
      l.unlock();
      resume();
      return;
    }
    state_->waiter = std::move(resume);
  });
}

}  // namespace quorvik
