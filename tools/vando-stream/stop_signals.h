// StopSignals: Ctrl-C (SIGINT) and SIGTERM for a program that follows a stream until it is told
// to stop. Both signals are blocked in the calling thread, and so in every thread it starts
// afterwards (make this before any thread starts), and taken synchronously by wait(): a stop is
// seen between two steps of the program, which then ends in order, its output flushed.
//
// The signals stay blocked for the rest of the process: unblocking a pending one would end the
// process at once.
#pragma once

#include <chrono>

namespace vando::stream_tool {

class StopSignals {
 public:
  StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Waits up to `timeout` (0: only looks) for SIGINT or SIGTERM. True when one has come, now or
  // before.
  bool wait(std::chrono::milliseconds timeout);
  bool stopped() { return wait(std::chrono::milliseconds(0)); }

 private:
  bool stopped_ = false;
};

}  // namespace vando::stream_tool
