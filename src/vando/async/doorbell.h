// A process-wide doorbell for work handed to pool threads from other threads.
//
// Idle pool threads watch for new work for a few microseconds before they sleep. Asking the
// scheduler itself takes its lock, which the thread handing the work over needs too; so those
// who post a completion from elsewhere (a database worker answering) ring the bell after
// posting, and watching threads ask the scheduler only when it rang, or now and then for work
// that came without a ring.
#pragma once

#include <atomic>
#include <cstdint>

namespace vando::async {

class Doorbell {
 public:
  // Called after posting work.
  static void ring() noexcept { rings_.fetch_add(1, std::memory_order_release); }
  // How often it rang so far; a change means new work may be waiting.
  static std::uint64_t rings() noexcept { return rings_.load(std::memory_order_acquire); }

 private:
  static inline std::atomic<std::uint64_t> rings_{0};
};

}  // namespace vando::async
