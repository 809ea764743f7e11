// A pool of threads that run asynchronous operations, like asio::thread_pool, except that an
// idle thread watches for new work for a few microseconds before it sleeps, as long as that
// pays: while the answers handed over from other threads (the pool's doorbell, doorbell.h) come
// within that time.
//
// Most completions of a running operation arrive from another thread within microseconds (a
// database worker answering a command): a pool thread that is still watching picks them up at
// once, where a sleeping one would first have to be woken, which costs tens of microseconds on
// some machines.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "vando/async/doorbell.h"
#include "vando/error/result.h"

namespace vando::async {

class ThreadPool {
 public:
  using executor_type = asio::io_context::executor_type;

  // Starts `threads` threads (at least one). Fails with "couldn't start thread pool: " and the
  // system's reason when the system refuses a thread; the threads already started are then
  // ended and waited for.
  static Result<std::unique_ptr<ThreadPool>> start(std::size_t threads);
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  // Waits for the work in hand to finish (join), then ends the threads.
  ~ThreadPool();

  executor_type get_executor() noexcept { return context_.get_executor(); }

  // Lets the threads end once no work remains, and waits for them.
  void join();

 private:
  explicit ThreadPool(std::size_t threads);
  void run();

  asio::io_context context_;
  // The doorbell service of `context_`, which those who hand answers to the pool's threads
  // ring (handler.h).
  Doorbell& doorbell_;
  // Keeps the threads alive while the pool is open for work.
  std::optional<asio::executor_work_guard<executor_type>> open_;
  std::vector<std::thread> threads_;
};

}  // namespace vando::async
