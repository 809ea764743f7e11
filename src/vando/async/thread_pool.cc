#include "vando/async/thread_pool.h"

#include <chrono>
#include <new>
#include <string>

#include "vando/async/spin.h"
#include "vando/error/basic_error.h"
#include "vando/sys/thread.h"

namespace vando::async {

namespace {
// How many pauses a watching thread lets pass between two questions to the scheduler when the
// doorbell is silent.
constexpr unsigned kPollEvery = 64;
}  // namespace

ThreadPool::ThreadPool(std::size_t threads)
    : context_(static_cast<int>(threads)),
      doorbell_(asio::use_service<Doorbell>(context_)),
      open_(context_.get_executor()) {}

Result<std::unique_ptr<ThreadPool>> ThreadPool::start(std::size_t threads) {
  if (threads == 0) threads = 1;
  std::unique_ptr<ThreadPool> pool(new ThreadPool(threads));
  pool->threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    Result<std::thread> thread = sys::start_thread("thread pool", [p = pool.get()] { p->run(); });
    if (!thread) {
      pool->join();
      return std::unexpected(std::move(thread).error());
    }
    pool->threads_.push_back(std::move(*thread));
  }
  return pool;
}

ThreadPool::~ThreadPool() { join(); }

void ThreadPool::join() {
  open_.reset();
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void ThreadPool::run() {
  using Clock = std::chrono::steady_clock;
  bool watch = true;
  while (!context_.stopped()) {
    if (watch) {
      const Clock::time_point until = Clock::now() + kSpinWindow;
      std::uint64_t seen = doorbell_.rings();
      bool ran = false;
      for (unsigned turn = 1;; ++turn) {
        // Ask the scheduler when the doorbell rang, and every kPollEvery turns for work that
        // came without a ring (posted by another pool thread, or by the scheduler itself).
        const std::uint64_t rings = doorbell_.rings();
        if (rings != seen || turn % kPollEvery == 0) {
          seen = rings;
          if (context_.poll_one() > 0) {
            ran = true;
            break;
          }
          if (context_.stopped()) return;
        }
        cpu_relax();
        if (turn % 16 == 0 && Clock::now() >= until) break;
      }
      if (ran) continue;
    }
    // Sleep until a handler is ready (or no work remains at all).
    context_.run_one();
    // Watch next time only if answers come within the watch; watching in vain only takes a
    // processor from the thread that is about to hand work over.
    watch = doorbell_.last_wait() < kSpinWindow;
  }
}

}  // namespace vando::async
