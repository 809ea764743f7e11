// Spin-then-sleep: the one waiting policy of the asynchronous base's threads. A thread that has
// run out of work (a pool thread, a worker thread) watches for more for kSpinWindow before it
// goes to sleep, and only while watching pays (the work it ran came quickly); answers that come
// within the window then cost no wake-up. The window is short: on a machine of two processors a
// watching thread takes the processor from the very thread about to hand work over (a longer
// watch slowed a database worker's own writes measurably).
#pragma once

#include <chrono>
#include <thread>

namespace vando::async {

inline constexpr std::chrono::microseconds kSpinWindow{20};

// A pause for spin loops: tells the processor that the thread is waiting, which spares the
// other hyperthread of the core and the memory bus.
inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

}  // namespace vando::async
