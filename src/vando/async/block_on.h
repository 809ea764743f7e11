// Running an asynchronous operation to completion from a thread that is allowed to block (a
// program's main thread, a service thread, a test).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <cstddef>
#include <memory>
#include <utility>

#include "vando/async/thread_pool.h"

namespace vando::async {

// Runs `operation` on `executor` and blocks the calling thread until it has finished; returns
// its value. The calling thread must not be one of the executor's own threads.
template <class T, class Executor>
T block_on(const Executor& executor, asio::awaitable<T> operation) {
  return asio::co_spawn(executor, std::move(operation), asio::use_future).get();
}

// The same on a pool of `threads` threads made for this one operation; when the system refuses
// the threads, on an io_context that the calling thread drives.
template <class T>
T block_on(asio::awaitable<T> operation, std::size_t threads = 2) {
  Result<std::unique_ptr<ThreadPool>> pool = ThreadPool::start(threads);
  if (!pool) {
    asio::io_context context;
    auto future = asio::co_spawn(context, std::move(operation), asio::use_future);
    context.run();
    return future.get();
  }
  T value = block_on((*pool)->get_executor(), std::move(operation));
  (*pool)->join();
  return value;
}

}  // namespace vando::async
