// An executor that runs what it is given on the giving thread, one function at a time.
//
// A coroutine spawned on an InlineStrand starts at once on the spawning thread and, after each
// suspension, resumes on the thread that completes the awaited operation (a database worker
// answering, a network thread), without a hop through a thread pool. Functions given while
// another one runs (on any thread) are queued and run, in order, by the thread running it
// when it has finished: no two run at the same time, and no thread ever waits for another.
//
// For work whose every step is short and never blocks: the thread it lands on is somebody
// else's. The execution context it reports (for asio's queries) is the one given at
// construction; nothing is ever run there.
#pragma once

#include <asio/execution.hpp>
#include <asio/execution_context.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace vando::async {

class InlineStrand {
 public:
  explicit InlineStrand(asio::execution_context& context)
      : state_(std::make_shared<State>()), context_(&context) {}

  template <class F>
  void execute(F&& f) const {
    // Held here: running `f` may destroy the object this executor was copied from.
    std::shared_ptr<State> state = state_;
    {
      std::lock_guard lock(state->mutex);
      if (state->running) {
        state->queue.emplace_back(std::forward<F>(f));
        return;
      }
      state->running = true;
    }
    std::forward<F>(f)();
    run_queued(*state);
  }

  asio::execution_context& query(asio::execution::context_t) const noexcept { return *context_; }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.possibly;
  }
  // The strand accepts every blocking, work and relationship property and stays what it is:
  // it runs functions on the giving thread whatever is asked.
  InlineStrand require(asio::execution::blocking_t::never_t) const noexcept { return *this; }
  InlineStrand require(asio::execution::blocking_t::possibly_t) const noexcept { return *this; }
  InlineStrand prefer(asio::execution::outstanding_work_t::tracked_t) const noexcept {
    return *this;
  }
  InlineStrand prefer(asio::execution::outstanding_work_t::untracked_t) const noexcept {
    return *this;
  }
  InlineStrand prefer(asio::execution::relationship_t::fork_t) const noexcept { return *this; }
  InlineStrand prefer(asio::execution::relationship_t::continuation_t) const noexcept {
    return *this;
  }

  friend bool operator==(const InlineStrand& a, const InlineStrand& b) noexcept {
    return a.state_ == b.state_;
  }
  friend bool operator!=(const InlineStrand& a, const InlineStrand& b) noexcept {
    return !(a == b);
  }

 private:
  struct State {
    std::mutex mutex;
    bool running = false;
    // Empty (and unallocated) unless a function was given while another one ran.
    std::vector<std::move_only_function<void()>> queue;
  };
  // Runs what was queued meanwhile, then lets the next giver run its function itself.
  static void run_queued(State& state);

  std::shared_ptr<State> state_;
  asio::execution_context* context_;
};

}  // namespace vando::async
