#include "platform/runtime.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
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

}  // namespace
}  // namespace quorvik
