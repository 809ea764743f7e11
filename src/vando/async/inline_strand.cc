#include "vando/async/inline_strand.h"

namespace vando::async {

void InlineStrand::run_queued(State& state) {
  std::vector<std::move_only_function<void()>> batch;
  for (;;) {
    {
      std::lock_guard lock(state.mutex);
      if (state.queue.empty()) {
        state.running = false;
        return;
      }
      batch.swap(state.queue);
    }
    // In the order given, each let go of once it has run; what is given meanwhile waits for the
    // next batch.
    for (auto& next : batch) {
      next();
      next = nullptr;
    }
    batch.clear();
  }
}

}  // namespace vando::async
