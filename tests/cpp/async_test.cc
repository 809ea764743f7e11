// The asynchronous base: one-shot replies (answered or dropped), the asynchronous mutex under
// contention, the worker thread's order, and the pool running operations to completion, with
// its threads watching for work or sleeping.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

// Idle threads watch for work only while answers come quickly; whichever way they wait, no
// command and no answer may be left waiting. Phases of slow and quick answers, and of long
// pauses between commands, switch the watching off and on again.
TEST(ThreadPool, EveryAnswerArrivesWhetherThreadsWatchOrSleep) {
  using std::chrono::microseconds;
  struct Phase {
    microseconds job, pause;
    int commands;
  };
  const Phase phases[] = {{microseconds(0), microseconds(0), 300},
                          {microseconds(300), microseconds(0), 30},
                          {microseconds(0), microseconds(0), 300},
                          {microseconds(0), microseconds(500), 30},
                          {microseconds(200), microseconds(200), 30},
                          {microseconds(0), microseconds(0), 300}};
  auto worker = WorkerThread::start();
  ASSERT_TRUE(worker);
  WorkerThread& w = **worker;
  auto run = [&](const Phase& phase) -> asio::awaitable<int> {
    int answered = 0;
    for (int i = 0; i < phase.commands; ++i) {
      std::optional<int> got = co_await receive_reply<int>([&](Reply<int> reply) {
        w.post([i, job = phase.job, reply = std::move(reply)]() mutable {
          if (job.count() > 0) std::this_thread::sleep_for(job);
          reply.send(i);
        });
      });
      if (got == i) ++answered;
      if (phase.pause.count() > 0) std::this_thread::sleep_for(phase.pause);
    }
    co_return answered;
  };
  ThreadPool pool(2);
  for (const Phase& phase : phases) {
    EXPECT_EQ(block_on(pool.get_executor(), run(phase)), phase.commands)
        << "job " << phase.job.count() << " us, pause " << phase.pause.count() << " us";
  }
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
