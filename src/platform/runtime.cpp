#include "platform/runtime.h"

#include <boost/asio/append.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

#include "util/log.h"

namespace quorvik {

OnDemandPool::OnDemandPool(unsigned max_threads, std::chrono::milliseconds idle_limit)
    : max_threads_(std::max(1u, max_threads)), idle_limit_(idle_limit) {}

OnDemandPool::~OnDemandPool() { stop(); }

void OnDemandPool::add(std::unique_ptr<Job> job) {
  std::unique_lock lock(m_);
  if (stopping_) return;
  join_ended(lock);
  if (stopping_) return;
  jobs_.push_back(std::move(job));
  if (idle_ >= jobs_.size()) {
    work_.notify_one();
    return;
  }
  if (live_ >= max_threads_) return;  // the first thread that is free takes it
  ++live_;
  threads_.emplace_front();
  auto self = threads_.begin();
  *self = std::thread([this, self] { serve(self); });
}

void OnDemandPool::serve(std::list<std::thread>::iterator self) {
  std::unique_lock lock(m_);
  for (;;) {
    if (!jobs_.empty() && !stopping_) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job->run();
      job.reset();
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    const bool woken = work_.wait_for(lock, idle_limit_, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (!woken) break;
  }
  // Joined by the next caller or by stop, which waits for that.
  ended_.push_back(self);
  --live_;
  changed_.notify_all();
}

void OnDemandPool::join_ended(std::unique_lock<std::mutex>& lock) {
  if (joining_) return;
  joining_ = true;
  while (!ended_.empty()) {
    auto ended = std::move(ended_);
    ended_.clear();
    lock.unlock();
    for (auto it : ended) it->join();
    lock.lock();
    for (auto it : ended) threads_.erase(it);
  }
  joining_ = false;
  changed_.notify_all();
}

void OnDemandPool::stop() {
  std::unique_lock lock(m_);
  stopping_ = true;
  auto dropped = std::move(jobs_);
  jobs_.clear();
  work_.notify_all();
  // No thread takes a job once stopping: each ends after the one it runs.
  changed_.wait(lock, [this] { return live_ == 0 && !joining_; });
  auto ended = std::move(threads_);
  threads_.clear();
  ended_.clear();
  lock.unlock();
  for (auto& t : ended) t.join();
  dropped.clear();
}

size_t OnDemandPool::threads() {
  std::lock_guard lock(m_);
  return live_;
}

size_t OnDemandPool::waiting() {
  std::lock_guard lock(m_);
  return jobs_.size();
}

Runtime::Runtime(unsigned worker_threads, unsigned blocking_threads, unsigned network_threads)
    : work_(io_.get_executor()),
      blocking_(blocking_threads),
      network_(network_threads, std::chrono::duration_cast<std::chrono::milliseconds>(NETWORK_THREAD_IDLE_LIMIT)) {
  workers_.reserve(worker_threads);
  for (unsigned i = 0; i < worker_threads; ++i) workers_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { stop(); }

void Runtime::spawn(Task<void> task) {
  asio::co_spawn(io_, std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      get_logger("quorvik_desktop_lib::runtime")->error("Task ended with an exception: {}", ex.what());
    } catch (...) {
      get_logger("quorvik_desktop_lib::runtime")->error("Task ended with an unknown exception");
    }
  });
}

void Runtime::stop() {
  work_.reset();
  io_.stop();
  for (auto& t : workers_) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    else if (t.joinable()) t.detach();
  }
  workers_.clear();
  blocking_.stop();
  network_.stop();
  blocking_.join();
}

namespace {

// What the tasks of one run_side_by_side share: how many are still running, the first
// failure, and the awaiting task's handler, which the last one to end posts.
template <class Handler>
struct SideBySide {
  SideBySide(size_t count, Handler h) : left(count), handler(std::move(h)) {}
  std::atomic<size_t> left;
  Handler handler;
  std::mutex mutex;
  std::exception_ptr failure;
};

// One task of the run. Its failure is caught here and kept in the shared state, where the
// last task to end finds the first one. The copy the hand-over holds may be the last
// reference left once whoever caught the rethrown exception has read it and let it go; the
// exception is then freed on the worker that resumed the awaiting task, which is sound:
// exception_ptr counts its references atomically.
template <class Shared>
Task<void> side_by_side_task(Task<void> task, std::shared_ptr<Shared> shared, asio::any_io_executor ex) {
  try {
    co_await std::move(task);
  } catch (...) {
    std::lock_guard lock(shared->mutex);
    if (!shared->failure) shared->failure = std::current_exception();
  }
  // The last to end sees every failure: each was stored before its decrement.
  if (shared->left.fetch_sub(1, std::memory_order_acq_rel) != 1) co_return;
  // The awaiting task resumes with the first failure rethrown, or none.
  asio::post(ex, asio::append(std::move(shared->handler), std::exchange(shared->failure, nullptr)));
}

}  // namespace

// Started by hand rather than as a parallel group: Boost 1.81's ranged group reads its
// range of operations after starting the last one, when that one may already have ended,
// resumed the awaiting task and freed the range. Here nothing of the awaiting task's
// frame, nor of the initiation (which lives in a frame freed on resumption), is touched
// once the last task has started.
Task<void> run_side_by_side(std::vector<Task<void>> tasks) {
  if (tasks.empty()) co_return;
  auto ex = co_await asio::this_coro::executor;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
      [&tasks, &ex](auto handler) {
        auto own = std::move(tasks);  // on this thread's stack from here on
        const auto executor = ex;
        using Shared = SideBySide<decltype(handler)>;
        auto shared = std::make_shared<Shared>(own.size(), std::move(handler));
        for (auto& task : own)
          asio::co_spawn(executor, side_by_side_task(std::move(task), shared, executor), asio::detached);
      },
      asio::use_awaitable);
}

}  // namespace quorvik
