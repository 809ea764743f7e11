// A process-wide doorbell for work handed to pool threads from other threads.
//
// Idle pool threads watch for new work for a few microseconds before they sleep. Asking the
// scheduler itself takes its lock, which the thread handing the work over needs too; so those
// who post a completion from elsewhere (a database worker answering) ring the bell after
// posting, and watching threads ask the scheduler only when it rang, or now and then for work
// that came without a ring. How long the last answer took to come tells them whether watching
// pays at all.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace vando::async {

class Doorbell {
 public:
  using Clock = std::chrono::steady_clock;

  // Called after posting the answer to work asked for at `asked_at`.
  static void ring(Clock::time_point asked_at) noexcept {
    last_wait_.store((Clock::now() - asked_at).count(), std::memory_order_relaxed);
    rings_.fetch_add(1, std::memory_order_release);
  }
  // How often it rang so far; a change means new work may be waiting.
  static std::uint64_t rings() noexcept { return rings_.load(std::memory_order_acquire); }
  // How long the last answer took to come.
  static Clock::duration last_wait() noexcept {
    return Clock::duration(last_wait_.load(std::memory_order_relaxed));
  }

 private:
  static inline std::atomic<std::uint64_t> rings_{0};
  static inline std::atomic<Clock::rep> last_wait_{0};
};

}  // namespace vando::async
