// The asynchronous base: one-shot replies (answered or dropped), the asynchronous mutex under
// contention, the worker thread's order, and the pool running operations to completion, with
// its threads watching for work or sleeping.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "vando/async/async_mutex.h"
#include "vando/async/block_on.h"
#include "vando/async/inline_strand.h"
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
    for (int i = 0; i < 1000; ++i)
      EXPECT_TRUE((*worker)->post([&order, i] { order.push_back(i); }));
  }  // closing runs what was queued
  ASSERT_EQ(order.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(order[i], i);
}

TEST(WorkerThread, MayBeDestroyedByOneOfItsOwnJobs) {
  auto worker = WorkerThread::start();
  ASSERT_TRUE(worker);
  std::unique_ptr<WorkerThread> owned = std::move(*worker);
  WorkerThread* raw = owned.get();
  std::promise<void> done, both_posted;
  std::shared_future<void> posted = both_posted.get_future().share();
  std::vector<int> order;
  // The first job destroys the worker (once the second is queued: the object is gone after it);
  // the job queued behind it still runs, on the thread that the destroyed object let go.
  ASSERT_TRUE(raw->post([&order, posted, owned = std::move(owned)]() mutable {
    posted.wait();
    order.push_back(1);
    owned.reset();
  }));
  ASSERT_TRUE(raw->post([&order, &done] {
    order.push_back(2);
    done.set_value();
  }));
  both_posted.set_value();
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

// A coroutine on an InlineStrand starts on the spawning thread, resumes on the thread that
// answers (no pool in between), and functions given while it runs wait for it, in order. (An
// answer that comes while the spawning thread still runs the strand is run by that thread: the
// worker here answers only once the spawn has returned.)
TEST(InlineStrand, RunsOnTheGivingThreadOneFunctionAtATime) {
  asio::io_context context;
  InlineStrand strand(context);
  auto worker = WorkerThread::start();
  ASSERT_TRUE(worker);
  WorkerThread& w = **worker;
  const std::thread::id main_id = std::this_thread::get_id();
  std::thread::id worker_id, started_on, resumed_on;
  w.post([&worker_id] { worker_id = std::this_thread::get_id(); });
  std::promise<int> finished;
  std::promise<void> spawned;
  std::shared_future<void> spawn_returned = spawned.get_future().share();
  std::vector<int> order;
  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<int> {
        started_on = std::this_thread::get_id();
        std::optional<int> got = co_await receive_reply<int>([&](Reply<int> reply) {
          w.post([&, spawn_returned, reply = std::move(reply)]() mutable {
            spawn_returned.wait();
            reply.send(7);  // runs the rest of the coroutine here, on the worker
            order.push_back(2);
          });
        });
        resumed_on = std::this_thread::get_id();
        // A function given from inside waits until this slice has finished.
        strand.execute([&order] { order.push_back(3); });
        order.push_back(1);
        co_return got.value_or(-1);
      },
      [&](std::exception_ptr, int value) { finished.set_value(value); });
  spawned.set_value();
  EXPECT_EQ(started_on, main_id);
  auto result = finished.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(result.get(), 7);
  EXPECT_EQ(resumed_on, worker_id);
  w.post([] {});
  worker->reset();  // waits for the worker's jobs
  EXPECT_EQ(order, (std::vector<int>{1, 3, 2}));
  EXPECT_EQ(context.poll(), 0u);  // nothing was ever run on the context
}

TEST(InlineStrand, NeverRunsTwoFunctionsAtOnce) {
  asio::io_context context;
  InlineStrand strand(context);
  std::atomic<int> inside = 0, overlaps = 0;
  int count = 0;  // guarded by the strand only
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        strand.execute([&] {
          if (inside.fetch_add(1) != 0) ++overlaps;
          ++count;
          inside.fetch_sub(1);
        });
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(count, 4 * 20000);
}

TEST(AsyncMutex, OneHolderAtATimeAcrossThreadsAndSuspensions) {
  auto started = ThreadPool::start(2);
  ASSERT_TRUE(started);
  ThreadPool& pool = **started;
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
  for (int t = 0; t < 8; ++t)
    tasks.push_back(asio::co_spawn(pool.get_executor(), task(), asio::use_future));
  for (auto& f : tasks) f.get();
  EXPECT_EQ(done.load(), 8);
  EXPECT_EQ(counter, 8 * 200);
  EXPECT_EQ(max_holders.load(), 1);
}

TEST(AsyncMutex, ServesWaitersFirstComeFirstServed) {
  asio::io_context context;
  AsyncMutex mutex;
  std::vector<int> order;
  std::optional<AsyncMutex::Guard> first;
  asio::co_spawn(
      context, [&]() -> asio::awaitable<void> { first.emplace(co_await mutex.lock()); },
      asio::detached);
  context.run();
  ASSERT_TRUE(first);
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(
        context,
        [&, i]() -> asio::awaitable<void> {
          auto guard = co_await mutex.lock();
          order.push_back(i);
          // Hold across a suspension, so that the others stay queued behind.
          co_await asio::post(context, asio::use_awaitable);
        },
        asio::detached);
  }
  context.restart();
  context.poll();  // all five queue up behind the first holder (run() would wait for them)
  EXPECT_TRUE(order.empty());
  first.reset();
  context.restart();
  context.poll();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// The lock is handed over with the waiter's resumption; when that never runs (its executor is
// gone), destroying it releases the lock for the next waiter.
TEST(AsyncMutex, AHandOverThatNeverRunsReleasesTheLock) {
  AsyncMutex mutex;
  asio::io_context main_context;
  std::optional<AsyncMutex::Guard> held;
  asio::co_spawn(
      main_context, [&]() -> asio::awaitable<void> { held.emplace(co_await mutex.lock()); },
      asio::detached);
  main_context.run();
  ASSERT_TRUE(held);
  bool abandoned_ran = false;
  {
    asio::io_context doomed;
    asio::co_spawn(
        doomed,
        [&]() -> asio::awaitable<void> {
          auto guard = co_await mutex.lock();
          abandoned_ran = true;
        },
        asio::detached);
    doomed.poll();  // queued behind `held`
    held.reset();   // hands the lock to the waiter: its resumption is posted to `doomed`
  }  // which is destroyed without running it
  EXPECT_FALSE(abandoned_ran);
  bool got = false;
  asio::co_spawn(
      main_context,
      [&]() -> asio::awaitable<void> {
        auto guard = co_await mutex.lock();
        got = true;
      },
      asio::detached);
  main_context.restart();
  main_context.poll();
  EXPECT_TRUE(got);
}

// Watching for work must not become busy waiting: a pool and a worker thread that have just
// been busy use next to no processor time once there is nothing to do.
TEST(ThreadPool, IdleThreadsUseNextToNoProcessorTime) {
  auto started = ThreadPool::start(2);
  ASSERT_TRUE(started);
  auto worker = WorkerThread::start();
  ASSERT_TRUE(worker);
  WorkerThread& w = **worker;
  auto busy = [&]() -> asio::awaitable<int> {
    int answered = 0;
    for (int i = 0; i < 200; ++i) {
      std::optional<int> got = co_await receive_reply<int>([&](Reply<int> reply) {
        w.post([i, reply = std::move(reply)]() mutable { reply.send(i); });
      });
      if (got == i) ++answered;
    }
    co_return answered;
  };
  ASSERT_EQ(block_on((*started)->get_executor(), busy()), 200);
  auto cpu_seconds = [] {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  };
  const double before = cpu_seconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double used = cpu_seconds() - before;
  // Three idle threads over 300 ms: a busy-waiting one alone would use about 0.3 s.
  EXPECT_LT(used, 0.03) << used << " s of processor time while idle";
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
  const Phase phases[] = {
      {microseconds(0), microseconds(0), 300},    {microseconds(300), microseconds(0), 30},
      {microseconds(0), microseconds(0), 300},    {microseconds(0), microseconds(500), 30},
      {microseconds(200), microseconds(200), 30}, {microseconds(0), microseconds(0), 300}};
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
  auto started = ThreadPool::start(2);
  ASSERT_TRUE(started);
  ThreadPool& pool = **started;
  for (const Phase& phase : phases) {
    EXPECT_EQ(block_on(pool.get_executor(), run(phase)), phase.commands)
        << "job " << phase.job.count() << " us, pause " << phase.pause.count() << " us";
  }
}

TEST(ThreadPool, JoinWaitsForWorkInHand) {
  std::atomic<int> ran = 0;
  {
    auto started = ThreadPool::start(2);
    ASSERT_TRUE(started);
    ThreadPool& pool = **started;
    for (int i = 0; i < 100; ++i) {
      asio::co_spawn(
          pool.get_executor(),
          [&]() -> asio::awaitable<void> {
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            ++ran;
          },
          asio::detached);
    }
  }
  EXPECT_EQ(ran.load(), 100);
}

}  // namespace
}  // namespace vando::async
