/*
 * Grants the mutex at once when it is free and otherwise queues a resumption that the releasing
 * holder later calls with a new Guard. Queued waiters imply that locked_ is set, so try_acquire
 * needs to test only the flag.
 */
#include "vando/async/async_mutex.h"

#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>

#include "vando/async/handler.h"

namespace vando::async {

bool AsyncMutex::try_acquire() {
  std::lock_guard lock(state_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  if (try_acquire()) co_return Guard(this);
  std::optional<Guard> granted =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<Guard>)>(
          [this](auto handler) {
            auto resume = post_to_handler_executor<std::optional<Guard>>(std::move(handler),
                                                                         Completion::HandOver);
            std::unique_lock lock(state_);
            // Checked under the same lock as the push below; otherwise a release in between could
            // leave this waiter queued with nobody to wake it.
            if (!locked_) {
              // Released between the first attempt and now.
              locked_ = true;
              // Must come before resume: a Guard destroyed during that call re-enters unlock(),
              // which takes state_ again.
              lock.unlock();
              resume(std::optional<Guard>(Guard(this)));
              return;
            }
            waiters_.push_back(std::move(resume));
          },
          asio::use_awaitable);
  // A resumption always carries the guard.
  co_return std::move(*granted);
}

void AsyncMutex::unlock() {
  std::move_only_function<void(std::optional<Guard>)> next;
  {
    std::lock_guard lock(state_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    // Ownership passes to the first waiter; `locked_` stays set.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  // Called outside the block for the same reason.
  next(std::optional<Guard>(Guard(this)));
}

}  // namespace vando::async
