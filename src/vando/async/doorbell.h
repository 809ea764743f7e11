// A thread pool's doorbell, for answers handed to its threads from other threads.
//
// Idle pool threads watch for new work for a few microseconds before they sleep. Asking the
// scheduler itself takes its lock, which the thread handing the work over needs too; so those
// who post an answer from elsewhere (a database worker answering a command) ring the pool's bell
// after posting, and watching threads ask the scheduler only when it rang, or now and then for
// work that came without a ring. How long the last answer took to come tells them whether
// watching pays at all. Hand-overs that are not answers to work asked for (a lock passed on)
// do not ring: how long a lock was waited for says nothing about that.
#pragma once

#include <asio/execution_context.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace vando::async {

// Installed as a service of the pool's execution context, where those who post to the pool find
// it.
class Doorbell : public asio::execution_context::service {
 public:
  using Clock = std::chrono::steady_clock;
  static inline asio::execution_context::id id;

  explicit Doorbell(asio::execution_context& context) : asio::execution_context::service(context) {}

  // Called after posting the answer to work asked for at `asked_at`.
  void ring(Clock::time_point asked_at) noexcept {
    last_wait_.store((Clock::now() - asked_at).count(), std::memory_order_relaxed);
    rings_.fetch_add(1, std::memory_order_release);
  }
  // How often it rang so far; a change means new work may be waiting.
  std::uint64_t rings() const noexcept { return rings_.load(std::memory_order_acquire); }
  // How long the last answer took to come.
  Clock::duration last_wait() const noexcept {
    return Clock::duration(last_wait_.load(std::memory_order_relaxed));
  }

 private:
  void shutdown() override {}

  std::atomic<std::uint64_t> rings_{0};
  std::atomic<Clock::rep> last_wait_{0};
};

}  // namespace vando::async
