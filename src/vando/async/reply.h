// A one-shot reply channel: an asynchronous operation that another thread completes.
//
//   std::optional<T> answer = co_await receive_reply<T>([&](Reply<T> reply) {
//     queue_somewhere(std::move(reply));  // later, on any thread: reply.send(value)
//   });
//
// The awaiting coroutine resumes on its own executor with the value that was sent, or with
// nothing when the reply was dropped without an answer (a queue closed, a worker gone): an
// awaiting caller never waits forever and never resumes on the replying thread.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "vando/async/handler.h"

namespace vando::async {

template <class T>
class Reply {
 public:
  explicit Reply(std::move_only_function<void(std::optional<T>)> complete) noexcept
      : complete_(std::move(complete)) {}
  // A moved-from reply is empty: it answers nothing when dropped.
  Reply(Reply&& other) noexcept : complete_(other.take()) {}
  Reply& operator=(Reply&& other) noexcept {
    if (this != &other) {
      drop();
      complete_ = other.take();
    }
    return *this;
  }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply() { drop(); }

  // Completes the awaiting operation with `value`. Only the first send of a reply counts.
  void send(T value) {
    if (auto complete = take()) complete(std::optional<T>(std::move(value)));
  }

 private:
  std::move_only_function<void(std::optional<T>)> take() noexcept {
    auto complete = std::move(complete_);
    complete_ = nullptr;
    return complete;
  }
  void drop() noexcept {
    if (auto complete = take()) complete(std::nullopt);
  }

  std::move_only_function<void(std::optional<T>)> complete_;
};

// Starts `start(Reply<T>)` when awaited and resumes with what the reply carries.
template <class T, class Start>
asio::awaitable<std::optional<T>> receive_reply(Start start) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<T>)>(
      [start = std::move(start)](auto handler) mutable {
        start(Reply<T>(post_to_handler_executor<std::optional<T>>(std::move(handler))));
      },
      asio::use_awaitable);
}

}  // namespace vando::async

namespace vando::async {

// Like receive_reply, for work that can be abandoned half-way. `canceller->cancel()` is called
// on the cancelling thread when the awaiting coroutine is cancelled (asio's per-operation
// cancellation, e.g. a co_spawn bound to a cancellation signal): the work should then stop soon
// and answer, typically with a value saying it was cancelled. cancel() may come after the
// answer was sent, and must then do nothing; it must not block.
template <class T, class Canceller, class Start>
asio::awaitable<std::optional<T>> receive_cancellable_reply(std::shared_ptr<Canceller> canceller,
                                                            Start start) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<T>)>(
      [canceller = std::move(canceller), start = std::move(start)](auto handler) mutable {
        // Installed before the work starts: once it has started, the answer may resume the
        // awaiting coroutine on another thread, which owns the slot from then on.
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([canceller](asio::cancellation_type type) {
            if (type != asio::cancellation_type::none) canceller->cancel();
          });
        }
        start(Reply<T>(post_to_handler_executor<std::optional<T>>(std::move(handler))));
      },
      asio::use_awaitable);
}

}  // namespace vando::async
