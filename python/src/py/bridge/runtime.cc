#include "py/bridge/runtime.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

namespace vando::py {

namespace {
// The number of the bridge's threads: VANDO_BRIDGE_THREADS when it is a number from 1 to 256,
// else the number of processors (at least 2).
std::size_t bridge_threads() {
  if (const char* text = std::getenv("VANDO_BRIDGE_THREADS")) {
    char* end = nullptr;
    const unsigned long n = std::strtoul(text, &end, 10);
    if (end != text && *end == '\0' && n >= 1 && n <= 256) return n;
  }
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}
}  // namespace

async::ThreadPool::executor_type bridge_executor() {
  // Never destroyed: its threads may still be handing back outcomes while the process exits.
  static async::ThreadPool* pool = [] {
    Result<std::unique_ptr<async::ThreadPool>> started = async::ThreadPool::start(bridge_threads());
    // Refused threads: one thread does (more only speed up), and without one nothing can run.
    if (!started) started = async::ThreadPool::start(1);
    if (!started) {
      std::fprintf(stderr, "%s\n", started.error().to_string().c_str());
      std::abort();
    }
    return started->release();
  }();
  return pool->get_executor();
}
}  // namespace vando::py
