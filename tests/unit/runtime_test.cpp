#include "platform/async_mutex.h"
#include "platform/channel.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

using namespace quorvik;
using namespace std::chrono_literals;

namespace {

struct Shared {
  AsyncMutex m;
  std::mutex order_m;
  std::vector<int> order;
  std::atomic<int> inside{0}, max_inside{0}, done{0};
};

// A coroutine takes its state as parameters: a capturing lambda would die before it runs.
Task<void> contend(Shared& s, int i) {
  auto g = co_await s.m.lock();
  int now = ++s.inside;
  s.max_inside = std::max(s.max_inside.load(), now);
  {
    std::lock_guard l(s.order_m);
    s.order.push_back(i);
  }
  asio::steady_timer t(co_await asio::this_coro::executor, 100us);
  co_await t.async_wait(asio::use_awaitable);
  --s.inside;
  // Released before the count that lets the test end and free `s` with its mutex.
  g.release();
  ++s.done;
}

}  // namespace

TEST(AsyncMutex, ExcludesAndServesWaitersInArrivalOrder) {
  auto& rt = test::test_runtime();
  Shared s;
  auto first = s.m.try_lock();
  ASSERT_TRUE(first);
  constexpr int N = 50;
  for (int i = 0; i < N; ++i) {
    rt.spawn(contend(s, i));
    // Each task is queued before the next one starts, so the arrival order is i.
    for (int spin = 0; spin < 5000 && s.m.waiting() < static_cast<size_t>(i + 1); ++spin)
      std::this_thread::sleep_for(20us);
    ASSERT_EQ(s.m.waiting(), static_cast<size_t>(i + 1));
  }
  first->release();
  for (int i = 0; i < 2000 && s.done < N; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(s.done.load(), N);
  EXPECT_EQ(s.max_inside.load(), 1);
  std::vector<int> sorted = s.order;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(s.order, sorted);
  EXPECT_EQ(s.order.size(), static_cast<size_t>(N));
}

TEST(AsyncMutex, TryLockFailsWhileHeld) {
  AsyncMutex m;
  auto g = m.try_lock();
  ASSERT_TRUE(g);
  EXPECT_FALSE(m.try_lock());
  g->release();
  EXPECT_TRUE(m.try_lock());
}

// Takes the key and fails while it holds it; counts itself out once the failure is caught.
Task<void> hold_then_fail(AsyncKeyedMutex<std::string>& m, std::atomic<int>& inside, std::atomic<int>& ended) {
  const std::string key = "a";  // named: GCC 12 destroys a temporary handed to a coroutine twice
  try {
    auto g = co_await m.lock(key);
    ++inside;
    throw std::runtime_error("the holder fails");
  } catch (const std::runtime_error&) {
  }
  ++ended;
}

TEST(AsyncKeyedMutex, HoldsEachKeyApartAndAGuardThatGoesLetsTheNextIn) {
  auto& rt = test::test_runtime();
  AsyncKeyedMutex<std::string> m;
  auto a = m.try_lock("a");
  ASSERT_TRUE(a);
  EXPECT_FALSE(m.try_lock("a"));
  EXPECT_TRUE(m.try_lock("b")) << "another key is free";

  // Two waiters on "a"; each ends by an exception while it holds the key.
  std::atomic<int> inside{0}, ended{0};
  rt.spawn(hold_then_fail(m, inside, ended));
  rt.spawn(hold_then_fail(m, inside, ended));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(inside.load(), 0) << "nobody gets in while the key is held";
  a->release();
  for (int i = 0; i < 2000 && ended < 2; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(inside.load(), 2);
  EXPECT_TRUE(m.try_lock("a")) << "a holder that failed left the key held";
}

TEST(BoundedChannel, FullChannelBlocksSenderUntilReceive) {
  auto [tx, rx] = BoundedChannel<int>::create(2);
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx.send(2));
  std::atomic<bool> third_sent{false};
  std::thread producer([&, tx = tx]() mutable {
    tx.send(3);
    third_sent = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(third_sent);
  EXPECT_EQ(test::run(rx.receive()), 1);
  producer.join();
  EXPECT_TRUE(third_sent);
  EXPECT_EQ(test::run(rx.receive()), 2);
  EXPECT_EQ(test::run(rx.receive()), 3);
}

TEST(BoundedChannel, EndsAfterLastSenderAndDrainsFirst) {
  auto [tx, rx] = BoundedChannel<std::string>::create(10);
  tx.send("a");
  { auto copy = tx; copy.send("b"); }
  tx = {};
  EXPECT_EQ(test::run(rx.receive()), std::optional<std::string>("a"));
  EXPECT_EQ(test::run(rx.receive()), std::optional<std::string>("b"));
  EXPECT_EQ(test::run(rx.receive()), std::nullopt);
}

TEST(BoundedChannel, StopTokenReleasesBlockedSender) {
  auto [tx, rx] = BoundedChannel<int>::create(1);
  tx.send(1);
  std::stop_source stop;
  std::atomic<int> result{-1};
  std::thread producer([&, tx = tx]() mutable { result = tx.send(2, stop.get_token()) ? 1 : 0; });
  std::this_thread::sleep_for(20ms);
  stop.request_stop();
  producer.join();
  EXPECT_EQ(result.load(), 0);
}

TEST(BoundedChannel, ReceiverWaitsForLaterSend) {
  auto [tx, rx] = BoundedChannel<int>::create(4);
  std::thread later([tx = tx]() mutable {
    std::this_thread::sleep_for(20ms);
    tx.send(42);
  });
  EXPECT_EQ(test::run(rx.receive()), 42);
  later.join();
}

// The receiver waits when the last sender goes (from another thread), or is gone already:
// the receiver sees the end, and whichever side is last frees the state after its lock.
TEST(BoundedChannel, LastSenderDroppedWhileReceiverWaitsOrIsGone) {
  for (int round = 0; round < 20; ++round) {
    auto [tx, rx] = BoundedChannel<int>::create(4);
    std::promise<std::optional<int>> got;
    auto received = got.get_future();
    test::test_runtime().spawn(
        [](BoundedChannel<int>::Receiver rx, std::promise<std::optional<int>> got) -> Task<void> {
          got.set_value(co_await rx.receive());
        }(std::move(rx), std::move(got)));
    std::thread last([tx = std::move(tx)]() mutable { tx = {}; });
    EXPECT_EQ(received.get(), std::nullopt);
    last.join();
  }

  auto [tx, rx] = BoundedChannel<int>::create(1);
  ASSERT_TRUE(tx.send(1));
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.try_send(2));
  std::thread last([tx = std::move(tx)]() mutable { tx = {}; });  // the state's last owner
  last.join();
}

TEST(RunBlocking, ResultComesBackOnTheRuntime) {
  auto& rt = test::test_runtime();
  auto caller = std::this_thread::get_id();
  auto v = test::run([&]() -> Task<int> {
    co_return co_await run_blocking(rt.blocking_pool(), [&] { return std::this_thread::get_id() == caller ? 0 : 7; });
  }());
  EXPECT_EQ(v, 7);
}

// Tasks that end at once on other workers: the awaiting task resumes and frees what it
// handed over while the launch may still be on its way out.
TEST(RunSideBySide, WaitsForEveryTaskAndRethrowsAFailure) {
  std::atomic<int> done{0};
  auto quick = [](std::atomic<int>& done) -> Task<void> {
    done.fetch_add(1);
    co_return;
  };
  for (int round = 0; round < 300; ++round) {
    std::vector<Task<void>> tasks;
    for (int i = 0; i < 4; ++i) tasks.push_back(quick(done));
    test::run(run_side_by_side(std::move(tasks)));
    ASSERT_EQ(done.load(), 4 * (round + 1));
  }
  test::run(run_side_by_side({}));

  auto failing = []() -> Task<void> {
    throw std::runtime_error("one task failed");
    co_return;
  };
  std::vector<Task<void>> tasks;
  tasks.push_back(quick(done));
  tasks.push_back(failing());
  tasks.push_back(quick(done));
  EXPECT_THROW(
      {
        try {
          test::run(run_side_by_side(std::move(tasks)));
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "one task failed");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_EQ(done.load(), 4 * 300 + 2) << "the others ran to their end";
}

// The network pool's threads: made as jobs come, never more than the bound (a job beyond
// it waits for the first free thread), ended once idle, and a stop drops what waits and
// waits for what runs.
TEST(OnDemandPool, MakesThreadsAsJobsComeUpToItsBoundAndEndsIdleOnes) {
  OnDemandPool pool(3, 20ms);
  EXPECT_EQ(pool.threads(), 0u);

  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> started{0}, finished{0};
  auto held = [&] {
    started.fetch_add(1);
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return release; });
    finished.fetch_add(1);
  };
  for (int i = 0; i < 5; ++i) pool.post(held);
  auto until = [](auto done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;  // a guard against hanging only
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return done();
  };
  ASSERT_TRUE(until([&] { return started.load() == 3; }));
  EXPECT_EQ(pool.threads(), 3u);
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(until([&] { return finished.load() == 5; })) << "the two that waited ran on the freed threads";
  EXPECT_EQ(started.load(), 5);
  ASSERT_TRUE(until([&] { return pool.threads() == 0; })) << "idle threads end";

  // Work after the idle ones ended gets a thread again; the result comes back through
  // run_blocking as from any pool.
  auto v = test::run([&]() -> Task<int> { co_return co_await run_blocking(pool, [] { return 7; }); }());
  EXPECT_EQ(v, 7);

  // A stop waits for the job that runs and drops the one that waits.
  OnDemandPool one(1, 10s);
  std::promise<void> running, go;
  std::atomic<bool> dropped_ran{false};
  one.post([&] {
    running.set_value();
    go.get_future().wait();
  });
  one.post([&] { dropped_ran = true; });
  running.get_future().wait();
  EXPECT_EQ(one.waiting(), 1u);
  std::thread stopper([&] { one.stop(); });
  ASSERT_TRUE(until([&] { return one.waiting() == 0; })) << "the stop dropped the job that waited";
  go.set_value();
  stopper.join();
  EXPECT_FALSE(dropped_ran.load());
  EXPECT_EQ(one.threads(), 0u);
  one.post([&] { dropped_ran = true; });  // nothing runs after a stop
  EXPECT_FALSE(dropped_ran.load());
}
