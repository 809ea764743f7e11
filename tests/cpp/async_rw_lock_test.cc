// The asynchronous read-write lock: exclusive holders alone and shared holders together across
// threads, requests served in arrival order (so a writer is not starved by readers that keep
// coming back), and waits that are cancelled or whose coroutine is destroyed leaving the lock
// free. Apart from the multi-threaded test, everything runs on one io_context driven by the test
// thread, so the order of events is fixed.
#include "vando/async/async_rw_lock.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vando/async/thread_pool.h"

namespace vando::async {
namespace {

using SharedGuard = AsyncRwLock::SharedGuard;
using Guard = AsyncRwLock::Guard;

// Lets the other ready coroutines of the executor run.
asio::awaitable<void> yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Runs what is ready on `ctx` (which stops whenever it runs out of work) without waiting.
void poll(asio::io_context& ctx) {
  ctx.restart();
  ctx.poll();
}

// Takes the lock on `ctx` and keeps the guard in `out`, so the test thread holds it.
template <class G>
void hold(asio::io_context& ctx, AsyncRwLock& lock, std::optional<G>& out) {
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        if constexpr (std::is_same_v<G, Guard>) {
          auto g = co_await lock.lock();
          if (g) out.emplace(std::move(*g));
        } else {
          auto g = co_await lock.lock_shared();
          if (g) out.emplace(std::move(*g));
        }
      },
      asio::detached);
  poll(ctx);
}

TEST(AsyncRwLock, WritersAloneAndReadersNeverBesideAWriterAcrossThreads) {
  auto started = ThreadPool::start(2);
  ASSERT_TRUE(started);
  ThreadPool& pool = **started;
  AsyncRwLock lock;
  std::atomic<int> readers = 0, writers = 0, violations = 0;
  int counter = 0;  // written under the exclusive lock only
  auto writer = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 200; ++i) {
      auto guard = co_await lock.lock();
      if (!guard) co_return;
      if (++writers != 1 || readers.load() != 0) ++violations;
      int read = counter;
      co_await yield();  // suspended while holding, so others queue up
      counter = read + 1;
      --writers;
    }
  };
  auto reader = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 200; ++i) {
      auto guard = co_await lock.lock_shared();
      if (!guard) co_return;
      ++readers;
      if (writers.load() != 0) ++violations;
      co_await yield();
      --readers;
    }
  };
  std::vector<std::future<void>> tasks;
  for (int t = 0; t < 4; ++t) {
    tasks.push_back(asio::co_spawn(pool.get_executor(), writer(), asio::use_future));
    tasks.push_back(asio::co_spawn(pool.get_executor(), reader(), asio::use_future));
  }
  for (auto& f : tasks) f.get();
  EXPECT_EQ(counter, 4 * 200);
  EXPECT_EQ(violations.load(), 0);
}

TEST(AsyncRwLock, SharedHoldersTogetherAndAWriterAfterAllOfThem) {
  asio::io_context ctx;
  AsyncRwLock lock;
  std::optional<SharedGuard> first, second;
  hold(ctx, lock, first);
  hold(ctx, lock, second);
  ASSERT_TRUE(first && second) << "a second reader must not wait for the first";

  std::optional<Guard> writer;
  hold(ctx, lock, writer);
  EXPECT_FALSE(writer);
  first.reset();
  poll(ctx);
  EXPECT_FALSE(writer) << "one reader still holds the lock";
  second.reset();
  poll(ctx);
  EXPECT_TRUE(writer);
}

// Requests are granted in arrival order: one writer alone, or the readers that queue together.
// A reader that arrives while a writer queues waits behind it even though readers hold the lock
// (R5 behind W4), and a writer waits for the readers granted before it.
TEST(AsyncRwLock, GrantsInArrivalOrder) {
  asio::io_context ctx;
  AsyncRwLock lock;
  std::string log;
  auto task = [&](std::string name, bool exclusive) -> asio::awaitable<void> {
    std::optional<Guard> w;
    std::optional<SharedGuard> r;
    if (exclusive) {
      auto g = co_await lock.lock();
      if (g) w.emplace(std::move(*g));
    } else {
      auto g = co_await lock.lock_shared();
      if (g) r.emplace(std::move(*g));
    }
    log += " +" + name;
    co_await yield();
    co_await yield();
    log += " -" + name;
  };
  std::optional<Guard> first;
  hold(ctx, lock, first);
  ASSERT_TRUE(first);
  asio::co_spawn(ctx, task("W1", true), asio::detached);
  asio::co_spawn(ctx, task("R2", false), asio::detached);
  asio::co_spawn(ctx, task("R3", false), asio::detached);
  asio::co_spawn(ctx, task("W4", true), asio::detached);
  asio::co_spawn(ctx, task("R5", false), asio::detached);
  poll(ctx);
  EXPECT_EQ(log, "") << "everyone queues behind the first holder";
  first.reset();
  ctx.restart();
  ctx.run();
  EXPECT_EQ(log, " +W1 -W1 +R2 +R3 -R2 -R3 +W4 -W4 +R5 -R5");
}

// Two readers whose holdings always overlap would keep an unfair lock shared for ever; here the
// writer's request stops new readers, so it gets the lock after their current turn.
TEST(AsyncRwLock, AWriterIsNotStarvedByReadersThatKeepComingBack) {
  asio::io_context ctx;
  AsyncRwLock lock;
  constexpr int kCap = 10000;  // a starved writer ends the readers only here
  bool written = false;
  int turns[2] = {0, 0};
  auto reader = [&](int id) -> asio::awaitable<void> {
    while (!written && turns[id] < kCap) {
      auto guard = co_await lock.lock_shared();
      if (!guard) co_return;
      ++turns[id];
      co_await yield();
    }
  };
  auto writer = [&]() -> asio::awaitable<void> {
    auto guard = co_await lock.lock();
    written = guard.has_value();
  };
  asio::co_spawn(ctx, reader(0), asio::detached);
  asio::co_spawn(ctx, reader(1), asio::detached);
  asio::co_spawn(ctx, writer(), asio::detached);
  ctx.restart();
  ctx.run();
  EXPECT_TRUE(written);
  EXPECT_LE(turns[0], 2);
  EXPECT_LE(turns[1], 2);
}

// A cancelled exclusive request leaves the queue at once: it fails, the reader queued behind it
// joins the current reader, and afterwards nobody holds the lock.
TEST(AsyncRwLock, ACancelledWaitFailsAndLetsTheQueueBehindItThrough) {
  asio::io_context ctx;
  AsyncRwLock lock;
  std::optional<SharedGuard> reader;
  hold(ctx, lock, reader);
  ASSERT_TRUE(reader);

  asio::cancellation_signal cancel;
  std::optional<std::string> writer_outcome;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<std::string> {
        auto guard = co_await lock.lock();
        co_return guard ? std::string("granted") : guard.error().to_string();
      },
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, std::string outcome) {
        writer_outcome = e ? "exception" : outcome;
      }));
  std::optional<SharedGuard> behind;
  hold(ctx, lock, behind);
  EXPECT_FALSE(behind) << "a reader queues behind a waiting writer";
  EXPECT_FALSE(writer_outcome);

  cancel.emit(asio::cancellation_type::terminal);
  poll(ctx);
  EXPECT_EQ(writer_outcome, "lock wait cancelled");
  EXPECT_TRUE(behind) << "the reader behind the cancelled writer is served";

  reader.reset();
  behind.reset();
  std::optional<Guard> after;
  hold(ctx, lock, after);
  EXPECT_TRUE(after) << "the cancelled request left the lock held";
}

// A request granted while its coroutine waits to be resumed on an executor that is then
// destroyed: the coroutine never runs again, and the lock is free.
TEST(AsyncRwLock, AGrantedWaiterWhoseCoroutineIsDestroyedReleasesTheLock) {
  asio::io_context ctx;
  AsyncRwLock lock;
  std::optional<Guard> first;
  hold(ctx, lock, first);
  ASSERT_TRUE(first);

  bool resumed = false;
  auto doomed = std::make_unique<asio::io_context>();
  asio::co_spawn(
      *doomed,
      [&]() -> asio::awaitable<void> {
        auto guard = co_await lock.lock();
        resumed = true;
      },
      asio::detached);
  poll(*doomed);  // queued
  first.reset();  // granted: the resumption is posted to `doomed`, which never runs it
  doomed.reset();
  EXPECT_FALSE(resumed);

  std::optional<Guard> after;
  hold(ctx, lock, after);
  EXPECT_TRUE(after) << "the destroyed waiter left the lock held";
}

}  // namespace
}  // namespace vando::async
