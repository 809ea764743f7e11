#include "vando/async/inline_strand.h"

namespace vando::async {

void InlineStrand::run_queued(State& state) {
  for (;;) {
    std::move_only_function<void()> next;
    {
      std::lock_guard lock(state.mutex);
      if (state.queue.empty()) {
        state.running = false;
        return;
      }
      next = std::move(state.queue.front());
      state.queue.pop_front();
    }
    next();
  }
}

}  // namespace vando::async
