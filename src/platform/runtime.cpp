#include "platform/runtime.h"

#include <boost/asio/experimental/parallel_group.hpp>

#include "util/log.h"

namespace quorvik {

Runtime::Runtime(unsigned worker_threads, unsigned blocking_threads)
    : work_(io_.get_executor()), blocking_(blocking_threads) {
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
  blocking_.join();
}

Task<void> run_side_by_side(std::vector<Task<void>> tasks) {
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, std::declval<Task<void>>(), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(tasks.size());
  for (auto& t : tasks) ops.push_back(asio::co_spawn(ex, std::move(t), asio::deferred));
  auto [order, failures] = co_await asio::experimental::make_parallel_group(std::move(ops))
                               .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  for (auto& failure : failures)
    if (failure) std::rethrow_exception(failure);
}

}  // namespace quorvik
