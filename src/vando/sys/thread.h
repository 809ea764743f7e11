// Starting a thread for blocking work: the one way the project starts a thread. The system may
// refuse one (too many threads, no memory); that is an error value, not an exception.
#pragma once

#include <functional>
#include <string_view>
#include <thread>

#include "vando/error/result.h"

namespace vando::sys {

// Starts `body` on a new thread and returns it (joinable). Fails with "couldn't start <what>: "
// and the system's reason.
Result<std::thread> start_thread(std::string_view what, std::move_only_function<void()> body);

}  // namespace vando::sys
