#include "vando/async/async_rw_lock.h"

#include <algorithm>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/use_awaitable.hpp>
#include <vector>

#include "vando/async/handler.h"

namespace vando::async {

// A queued request. `resume` is set while the request is queued and taken (under `state_`) by
// whoever grants or cancels it, so exactly one of the two resumes the coroutine.
struct AsyncRwLock::Waiter {
  bool exclusive = false;
  Resume resume;
};

asio::awaitable<Result<AsyncRwLock::SharedGuard>> AsyncRwLock::lock_shared() {
  std::optional<Hold> hold = co_await acquire(false);
  if (!hold) co_return fail(LockWaitCancelled{});
  co_return SharedGuard(std::move(*hold));
}

asio::awaitable<Result<AsyncRwLock::Guard>> AsyncRwLock::lock() {
  std::optional<Hold> hold = co_await acquire(true);
  if (!hold) co_return fail(LockWaitCancelled{});
  co_return Guard(std::move(*hold));
}

bool AsyncRwLock::try_acquire(bool exclusive) {
  std::lock_guard lock(state_);
  if (!queue_.empty() || writer_ || (exclusive && readers_ > 0)) return false;
  if (exclusive) {
    writer_ = true;
  } else {
    ++readers_;
  }
  return true;
}

asio::awaitable<std::optional<AsyncRwLock::Hold>> AsyncRwLock::acquire(bool exclusive) {
  if (try_acquire(exclusive)) co_return std::optional<Hold>(std::in_place, this, exclusive);
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                          void(std::optional<Hold>)>(
      [this, exclusive](auto handler) {
        auto waiter = std::make_shared<Waiter>();
        waiter->exclusive = exclusive;
        // Installed before the request is queued: once queued, a grant may resume the coroutine
        // on another thread, which owns the slot from then on. The slot holds the waiter weakly:
        // a granted or cancelled waiter is gone from the queue and nothing else keeps it.
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([this, weak = std::weak_ptr<Waiter>(waiter)](asio::cancellation_type type) {
            if (type == asio::cancellation_type::none) return;
            if (std::shared_ptr<Waiter> w = weak.lock()) cancel(w);
          });
        }
        waiter->resume =
            post_to_handler_executor<std::optional<Hold>>(std::move(handler), Completion::HandOver);
        enqueue(std::move(waiter));
      },
      asio::use_awaitable);
}

void AsyncRwLock::enqueue(std::shared_ptr<Waiter> waiter) {
  std::vector<Grant> grants;
  {
    std::lock_guard lock(state_);
    queue_.push_back(std::move(waiter));
    // The lock may have been released since the first attempt.
    grants = take_grants_locked();
  }
  resume_all(std::move(grants));
}

void AsyncRwLock::cancel(const std::shared_ptr<Waiter>& waiter) {
  Resume resume;
  std::vector<Grant> grants;
  {
    std::lock_guard lock(state_);
    if (!waiter->resume) return;  // granted meanwhile: the coroutine keeps the lock
    queue_.erase(std::find(queue_.begin(), queue_.end(), waiter));
    resume = std::move(waiter->resume);
    waiter->resume = nullptr;
    // The requests behind it may be grantable now (shared ones behind a cancelled exclusive).
    grants = take_grants_locked();
  }
  resume(std::nullopt);
  resume_all(std::move(grants));
}

void AsyncRwLock::release(bool exclusive) {
  std::vector<Grant> grants;
  {
    std::lock_guard lock(state_);
    if (exclusive) {
      writer_ = false;
    } else {
      --readers_;
    }
    grants = take_grants_locked();
  }
  resume_all(std::move(grants));
}

std::vector<AsyncRwLock::Grant> AsyncRwLock::take_grants_locked() {
  std::vector<Grant> grants;
  while (!queue_.empty() && !writer_) {
    Waiter& front = *queue_.front();
    if (front.exclusive) {
      if (readers_ > 0) break;
      writer_ = true;
    } else {
      ++readers_;
    }
    grants.push_back(Grant{std::move(front.resume), front.exclusive});
    front.resume = nullptr;
    queue_.pop_front();
  }
  return grants;
}

void AsyncRwLock::resume_all(std::vector<Grant> grants) {
  // A grant hands the coroutine its Hold; if the coroutine never runs again, destroying the
  // posted handler destroys the Hold and releases the lock.
  for (Grant& grant : grants) {
    grant.resume(std::optional<Hold>(std::in_place, this, grant.exclusive));
  }
}

}  // namespace vando::async
