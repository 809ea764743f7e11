// The bridge's runtime: a process-wide pool of threads, built on first use, on which the service
// run goes (never on the event-loop thread).
#pragma once

#include "vando/async/thread_pool.h"

namespace vando::py {

// The bridge's runtime (built on first use; never torn down, since its threads may still be
// finishing work when the interpreter exits). Its size is the number of processors (at least 2),
// or VANDO_BRIDGE_THREADS (1 to 256) when set. Awaited PythonFutures do not run on it.
async::ThreadPool::executor_type bridge_executor();

}  // namespace vando::py
