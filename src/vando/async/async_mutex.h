// An asynchronous mutex: waiting for it suspends the awaiting coroutine instead of blocking its
// thread. Waiters are served in arrival order; the lock is handed from the releasing holder to
// the next waiter directly, so a late arrival cannot overtake the queue. The hand-over carries
// the guard: a waiter whose resumption never runs (its executor shut down, its coroutine
// destroyed) releases the lock when the resumption is destroyed, and the next waiter gets it.
#pragma once

#include <asio/awaitable.hpp>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace vando::async {

class AsyncMutex {
 public:
  // Held while alive; releases the mutex when destroyed. Movable, so it can outlive the scope
  // that took it.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (mutex_ != nullptr) mutex_->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* mutex) noexcept : mutex_(mutex) {}
    AsyncMutex* mutex_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Resumes once the mutex is held by the caller. The mutex must outlive every waiter.
  asio::awaitable<Guard> lock();

 private:
  bool try_acquire();
  void unlock();

  std::mutex state_;  // guards the two fields below; never held while waiting
  bool locked_ = false;
  std::deque<std::move_only_function<void(std::optional<Guard>)>> waiters_;
};

}  // namespace vando::async
