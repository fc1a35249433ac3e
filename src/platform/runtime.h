#pragma once
// The asynchronous runtime: a small pool of worker threads running one io_context
// (tasks are C++20 coroutines), a blocking pool for work that must not stall a worker
// (hashing, file reads, archive extraction, the database's long reads), and a network
// pool for calls over the network, which wait on a peer for as long as it takes.

#include <boost/asio.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

namespace quorvik {

namespace asio = boost::asio;
template <class T = void>
using Task = asio::awaitable<T>;

// Each call over the network holds one thread of the network pool for its whole transfer.
// Kept apart from the blocking pool, a service that does not answer holds only these
// threads: the database, hashing, previews, the commands and the stop go on.
inline constexpr unsigned NETWORK_THREADS = 80;
// A network thread with nothing to do for this long ends; the next call makes another.
inline constexpr std::chrono::seconds NETWORK_THREAD_IDLE_LIMIT{10};

// A pool whose threads are made as work comes, up to its bound, and end after a while
// without work: the network pool, which needs many threads for a burst of calls (each
// holds its thread for its whole transfer) and none most of the time. A job comes to a
// thread that waits for work, else to a new thread while under the bound, else waits in
// line for the first thread that is free.
class OnDemandPool {
 public:
  OnDemandPool(unsigned max_threads, std::chrono::milliseconds idle_limit);
  ~OnDemandPool();
  OnDemandPool(const OnDemandPool&) = delete;
  OnDemandPool& operator=(const OnDemandPool&) = delete;

  template <class F>
  void post(F fn) {
    add(std::make_unique<JobOf<F>>(std::move(fn)));
  }
  // Jobs still waiting are dropped unrun; those running are waited for.
  void stop();
  // Threads alive now, and jobs waiting for one.
  size_t threads();
  size_t waiting();

 private:
  struct Job {
    virtual ~Job() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct JobOf final : Job {
    explicit JobOf(F f) : fn(std::move(f)) {}
    void run() override { fn(); }
    F fn;
  };
  void add(std::unique_ptr<Job> job);
  void serve(std::list<std::thread>::iterator self);
  void join_ended(std::unique_lock<std::mutex>& lock);

  const unsigned max_threads_;
  const std::chrono::milliseconds idle_limit_;
  std::mutex m_;
  std::condition_variable work_;     // a job came, or the stop
  std::condition_variable changed_;  // a thread ended, or a join of ended threads did
  std::deque<std::unique_ptr<Job>> jobs_;
  std::list<std::thread> threads_;  // every thread not joined yet
  std::vector<std::list<std::thread>::iterator> ended_;  // of those, the ones done
  unsigned live_ = 0;  // threads not done
  unsigned idle_ = 0;  // of those, the ones waiting for a job
  bool joining_ = false;
  bool stopping_ = false;
};

// The network pool's kind.
using NetworkPool = OnDemandPool;

// Hands `fn` to `pool` to run there.
template <class F>
void post_to_pool(asio::thread_pool& pool, F fn) {
  asio::post(pool, std::move(fn));
}
template <class F>
void post_to_pool(OnDemandPool& pool, F fn) {
  pool.post(std::move(fn));
}

class Runtime {
 public:
  explicit Runtime(unsigned worker_threads = 4, unsigned blocking_threads = 8,
                   unsigned network_threads = NETWORK_THREADS);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::thread_pool& blocking_pool() { return blocking_; }
  NetworkPool& network_pool() { return network_; }

  // Starts a task detached; an exception that escapes it is logged, never rethrown.
  void spawn(Task<void> task);

  // Runs a task and blocks the calling (non-runtime) thread until it ends. Works for any
  // T: a future needs a default value, which a Result has not, so the value travels in
  // an optional.
  template <class T>
  T block_on(Task<T> task) {
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(io_, std::move(task), asio::use_future).get();
    } else {
      return std::move(*asio::co_spawn(io_, as_optional(std::move(task)), asio::use_future).get());
    }
  }

  // Stops the workers; pending tasks are abandoned. Called once, at shutdown.
  void stop();

 private:
  template <class T>
  static Task<std::optional<T>> as_optional(Task<T> t) {
    co_return co_await std::move(t);
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  // Work that blocks a thread for a while: hashing, file reads, archive extraction, the
  // database's long reads. Fixed: `blocking_threads`, always there.
  asio::thread_pool blocking_;
  // Calls over the network (the service, the Tally gateway, sign-in, updates), one
  // thread per call for its whole transfer: up to `network_threads`, made on demand and
  // ended after NETWORK_THREAD_IDLE_LIMIT without work, so an idle agent has none.
  NetworkPool network_;
  // The tasks (coroutines) themselves, on one io_context: `worker_threads`, always there.
  std::vector<std::thread> workers_;
};

// Runs the tasks side by side on the awaiting task's executor and returns once every one
// has ended; an exception that escaped one is rethrown then.
Task<void> run_side_by_side(std::vector<Task<void>> tasks);

// Runs `fn` on `pool` (the blocking or the network pool) and resumes the awaiting task on its
// own executor.
//
// GCC 12 destroys a lambda temporary twice when it is created inside a co_await
// expression: `co_await run_blocking(pool, [path] {...})` frees the captured path twice
// (a double free, or a shared_ptr released one time too many). Trivially destructible
// lambdas (capturing only references and plain values) are safe. Name the lambda first:
//   auto job = [path = std::move(path)] { return read(path); };
//   auto r = co_await run_blocking(pool, std::move(job));
// For the same reason the lambdas below capture only references: `fn` stays in this
// coroutine's frame, which lives until the pool job has posted its completion.
//
// An exception thrown by `fn` (std::bad_alloc included) is rethrown in the awaiting task:
// it never escapes a pool thread, where it would end the process.
template <class Pool, class F>
auto run_blocking(Pool& pool, F fn) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto ex = co_await asio::this_coro::executor;
  std::exception_ptr failure;
  if constexpr (std::is_void_v<R>) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&pool, &fn, &ex, &failure](auto handler) {
          post_to_pool(pool, [&fn, &failure, ex, handler = std::move(handler)]() mutable {
            try {
              fn();
            } catch (...) {
              failure = std::current_exception();
            }
            asio::post(ex, std::move(handler));
          });
        },
        asio::use_awaitable);
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<R> out;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&pool, &out, &fn, &ex, &failure](auto handler) {
          post_to_pool(pool, [&out, &fn, &failure, ex, handler = std::move(handler)]() mutable {
            try {
              out.emplace(fn());
            } catch (...) {
              failure = std::current_exception();
            }
            asio::post(ex, std::move(handler));
          });
        },
        asio::use_awaitable);
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*out);
  }
}

}  // namespace quorvik
