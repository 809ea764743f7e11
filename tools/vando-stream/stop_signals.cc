/*
 * SIGINT and SIGTERM are masked on construction and later taken by a timed wait, so no handler is
 * needed. The first one taken is remembered, and later waits return at once.
 */
#include "stop_signals.h"

#include <pthread.h>

#include <cerrno>
#include <csignal>
#include <ctime>

namespace vando::stream_tool {

namespace {

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

StopSignals::StopSignals() {
  const sigset_t set = stop_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool StopSignals::wait(std::chrono::milliseconds timeout) {
  if (stopped_) return true;
  const sigset_t set = stop_set();
  // A fixed deadline keeps restarts after EINTR from stretching the total wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
        deadline - std::chrono::steady_clock::now());
    // Left at zero once the time is up, so sigtimedwait still takes a signal that is already
    // pending.
    timespec wait_for{};
    if (left.count() > 0) {
      wait_for.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
      wait_for.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
    }
    if (sigtimedwait(&set, nullptr, &wait_for) >= 0) {
      stopped_ = true;
      return true;
    }
    // EAGAIN: the time is up. EINTR: another signal's handler ran; wait for the rest.
    if (errno != EINTR || left.count() <= 0) return false;
  }
}

}  // namespace vando::stream_tool
