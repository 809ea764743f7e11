// A pause for spin loops: tells the processor that the thread is waiting, which spares the
// other hyperthread of the core and the memory bus.
#pragma once

#include <thread>

namespace vando::async {

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

}  // namespace vando::async
