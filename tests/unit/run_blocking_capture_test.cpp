#include "platform/runtime.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>

namespace quorvik {
namespace {

Task<std::string> joined(asio::thread_pool& pool, std::string text, std::filesystem::path path) {
  auto job = [text = std::move(text), path = std::move(path)] { return text + ":" + path.string(); };
  co_return co_await run_blocking(pool, std::move(job));
}

Task<size_t> side_effect(asio::thread_pool& pool, std::string text) {
  size_t seen = 0;
  auto job = [text = std::move(text), &seen] { seen = text.size(); };
  co_await run_blocking(pool, std::move(job));
  co_return seen;
}

// A job that owns heap memory (a long string, a path) comes back intact, and is destroyed
// once: a double destruction aborts the allocator within a few rounds.
TEST(RunBlocking, JobsThatOwnMemory) {
  auto& rt = test::test_runtime();
  for (int i = 0; i < 200; ++i) {
    std::string text(64 + i, 'x');
    auto r = test::run(joined(rt.blocking_pool(), text, "/tmp/some/long/path/name.pdf"));
    ASSERT_EQ(r, text + ":/tmp/some/long/path/name.pdf");
    ASSERT_EQ(test::run(side_effect(rt.blocking_pool(), text)), text.size());
  }
}

// A job that throws (running out of memory included) hands the exception to the task that
// awaits it; the pool thread and the process go on.
Task<std::string> caught(asio::thread_pool& pool, int which) {
  auto job = [which]() -> int {
    if (which == 0) throw std::bad_alloc();
    if (which == 1) throw std::runtime_error("job failed");
    return 7;
  };
  try {
    co_return std::to_string(co_await run_blocking(pool, std::move(job)));
  } catch (const std::bad_alloc&) {
    co_return "bad_alloc";
  } catch (const std::exception& e) {
    co_return e.what();
  }
}

TEST(RunBlocking, AnExceptionReachesTheAwaitingTask) {
  auto& pool = test::test_runtime().blocking_pool();
  EXPECT_EQ(test::run(caught(pool, 0)), "bad_alloc");
  EXPECT_EQ(test::run(caught(pool, 1)), "job failed");
  EXPECT_EQ(test::run(caught(pool, 2)), "7");
}

}  // namespace
}  // namespace quorvik
