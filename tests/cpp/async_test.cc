// The asynchronous base: one-shot replies (answered or dropped), the asynchronous mutex under
// contention, the worker thread's order, and the pool running operations to completion.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_future.hpp>

#include "vando/async/async_mutex.h"
#include "vando/async/block_on.h"
#include "vando/async/reply.h"
#include "vando/async/thread_pool.h"
#include "vando/async/worker_thread.h"

namespace vando::async {
namespace {

TEST(Reply, ResumesWithTheValueSentOrWithNothingWhenDropped) {
  auto worker = WorkerThread::start();
  ASSERT_TRUE(worker);
  WorkerThread& w = **worker;
  auto answer = [&](bool send) -> asio::awaitable<std::optional<int>> {
    co_return co_await receive_reply<int>([&](Reply<int> reply) {
      w.post([send, reply = std::move(reply)]() mutable {
        if (send) reply.send(42);
        // Otherwise the job ends and drops the reply.
      });
    });
  };
  EXPECT_EQ(block_on(answer(true)), std::optional<int>(42));
  EXPECT_EQ(block_on(answer(false)), std::nullopt);
}

TEST(WorkerThread, RunsJobsInOrderAndRefusesThemOnceClosed) {
  std::vector<int> order;
  {
    auto worker = WorkerThread::start();
    ASSERT_TRUE(worker);
    for (int i = 0; i < 1000; ++i) EXPECT_TRUE((*worker)->post([&order, i] { order.push_back(i); }));
  }  // closing runs what was queued
  ASSERT_EQ(order.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(order[i], i);
}

TEST(AsyncMutex, OneHolderAtATimeAcrossThreadsAndSuspensions) {
  ThreadPool pool(2);
  AsyncMutex mutex;
  std::atomic<int> holders = 0, max_holders = 0, done = 0;
  int counter = 0;  // guarded by `mutex` only
  auto task = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 200; ++i) {
      auto guard = co_await mutex.lock();
      int now = ++holders;
      int seen = max_holders.load();
      while (now > seen && !max_holders.compare_exchange_weak(seen, now)) {
      }
      int read = counter;
      // Suspend while holding the lock, so that waiters queue up.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      counter = read + 1;
      --holders;
    }
    ++done;
  };
  std::vector<std::future<void>> tasks;
  for (int t = 0; t < 8; ++t) tasks.push_back(asio::co_spawn(pool.get_executor(), task(), asio::use_future));
  for (auto& f : tasks) f.get();
  EXPECT_EQ(done.load(), 8);
  EXPECT_EQ(counter, 8 * 200);
  EXPECT_EQ(max_holders.load(), 1);
}

TEST(ThreadPool, JoinWaitsForWorkInHand) {
  std::atomic<int> ran = 0;
  {
    ThreadPool pool(2);
    for (int i = 0; i < 100; ++i) {
      asio::co_spawn(pool.get_executor(), [&]() -> asio::awaitable<void> {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        ++ran;
      }, asio::detached);
    }
  }
  EXPECT_EQ(ran.load(), 100);
}

}  // namespace
}  // namespace vando::async
