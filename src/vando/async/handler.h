// Completing an asynchronous operation from any thread: a completion handler is turned into a
// plain callable that, when called, runs the handler on the handler's own executor.
//
// The callable keeps the executor's outstanding work counted until it has been called or
// dropped, so a thread pool (or io_context) does not run out of work while an operation is
// still to complete elsewhere, for example on a database worker thread.
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <functional>
#include <memory>
#include <tuple>
#include <utility>

#include "vando/async/doorbell.h"

namespace vando::async {

// Whether a completion answers work that was asked for (a command sent to a worker) and rings
// the doorbell of the pool it goes to, or only hands something over (a lock passed on).
enum class Completion { Answer, HandOver };

// The result can be called from any thread, at most once. Calling it posts `handler` with the
// arguments to the handler's associated executor (which may run it at once if the executor is
// one that runs work inline, like InlineStrand; a thread pool's never does).
template <class... Args, class Handler>
std::move_only_function<void(Args...)> post_to_handler_executor(
    Handler handler, Completion kind = Completion::Answer) {
  auto executor = asio::prefer(asio::get_associated_executor(handler),
                               asio::execution::outstanding_work.tracked);
  Doorbell* doorbell = nullptr;
  if (kind == Completion::Answer) {
    asio::execution_context& context = asio::query(executor, asio::execution::context);
    if (asio::has_service<Doorbell>(context)) doorbell = &asio::use_service<Doorbell>(context);
  }
  return [handler = std::move(handler), executor = std::move(executor), doorbell,
          asked_at = doorbell != nullptr ? Doorbell::Clock::now()
                                         : Doorbell::Clock::time_point()](Args... args) mutable {
    asio::post(executor, [handler = std::move(handler),
                          args = std::make_tuple(std::move(args)...)]() mutable {
      std::apply(std::move(handler), std::move(args));
    });
    if (doorbell != nullptr) doorbell->ring(asked_at);
  };
}

}  // namespace vando::async
