// An asynchronous read-write lock: any number of shared holders at once, or one exclusive holder
// alone. Waiting suspends the awaiting coroutine; it never blocks a thread.
//
// Fairness: requests are served in arrival order. A request that cannot be granted at once
// queues, and while anyone queues, a new request queues behind them, even a shared one that
// the current holders would admit; so a waiting exclusive request is not starved by a stream of
// readers. When the lock is released, the queue is granted from its front: one exclusive
// request, or the run of consecutive shared requests at the front.
//
// Abandoned waits leave nothing behind:
// - Cancelling the awaiting operation (asio's per-operation cancellation, e.g. a co_spawn bound
//   to a cancellation signal emitting `terminal`) takes a queued request out of the queue at
//   once and fails it with LockWaitCancelled; the requests behind it are served as if it had
//   never come. A request already granted is not taken back.
// - A granted request travels to its coroutine as the guard itself, so when the coroutine is
//   destroyed before it resumes (its executor shut down), the guard is destroyed with it and
//   the lock released.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vando/error/error.h"
#include "vando/error/result.h"

namespace vando::async {

// A lock request whose awaiting operation was cancelled before the lock was granted.
class LockWaitCancelled final : public ErrorType<LockWaitCancelled> {
 public:
  static constexpr std::string_view kTypeName = "vando_async::async_rw_lock::LockWaitCancelled";
  // "lock wait cancelled"
  void display(std::string& out) const override { out.append("lock wait cancelled"); }
  // LockWaitCancelled
  void debug(std::string& out) const override { out.append("LockWaitCancelled"); }
};

class AsyncRwLock {
  // One holding of the lock, shared or exclusive; releases it when destroyed.
  class Hold {
   public:
    Hold(AsyncRwLock* lock, bool exclusive) noexcept : lock_(lock), exclusive_(exclusive) {}
    Hold(Hold&& other) noexcept
        : lock_(std::exchange(other.lock_, nullptr)), exclusive_(other.exclusive_) {}
    Hold& operator=(Hold&&) = delete;
    Hold(const Hold&) = delete;
    ~Hold() {
      if (lock_ != nullptr) lock_->release(exclusive_);
    }

   private:
    AsyncRwLock* lock_;
    bool exclusive_;
  };

 public:
  // Holds the lock while alive (shared for SharedGuard, exclusive for Guard). Movable, so it can
  // outlive the scope that took it; it must not outlive the lock.
  template <bool Exclusive>
  class BasicGuard {
   public:
    BasicGuard(BasicGuard&&) noexcept = default;
    BasicGuard& operator=(BasicGuard&&) = delete;

   private:
    friend class AsyncRwLock;
    explicit BasicGuard(Hold hold) noexcept : hold_(std::move(hold)) {}
    Hold hold_;
  };
  using SharedGuard = BasicGuard<false>;
  using Guard = BasicGuard<true>;

  AsyncRwLock() = default;
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  // Resumes once the caller holds the lock shared, alongside other shared holders. Fails only
  // with LockWaitCancelled (see above). The lock must outlive every waiter and guard.
  asio::awaitable<Result<SharedGuard>> lock_shared();
  // Resumes once the caller holds the lock alone. Fails only with LockWaitCancelled.
  asio::awaitable<Result<Guard>> lock();

 private:
  struct Waiter;
  using Resume = std::move_only_function<void(std::optional<Hold>)>;
  // A request granted under `state_`, to be resumed once `state_` is released.
  struct Grant {
    Resume resume;
    bool exclusive;
  };

  // Takes the lock now when it is free for the request and nobody queues.
  bool try_acquire(bool exclusive);
  // Suspends until granted (a Hold) or cancelled (nothing).
  asio::awaitable<std::optional<Hold>> acquire(bool exclusive);
  // Queues `waiter`, or grants it at once when that has become possible.
  void enqueue(std::shared_ptr<Waiter> waiter);
  // Takes `waiter` out of the queue when it is still there, and fails it.
  void cancel(const std::shared_ptr<Waiter>& waiter);
  void release(bool exclusive);
  // Grants what the front of the queue allows. REQUIRES: `state_` is held.
  std::vector<Grant> take_grants_locked();
  void resume_all(std::vector<Grant> grants);

  std::mutex state_;  // guards the fields below; never held while waiting or resuming
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<std::shared_ptr<Waiter>> queue_;
};

}  // namespace vando::async
