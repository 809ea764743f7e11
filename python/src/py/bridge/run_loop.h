// Running the event loop for a service run: the loop is driven on the calling thread until a
// native operation on the bridge's runtime has finished; Ctrl-C cancels the loop's tasks first.
#pragma once

#include <Python.h>

#include <asio/awaitable.hpp>
#include <expected>

#include "py/boundary/py_ref.h"
#include "vando/error/result.h"
#include "vando/service/service_completion.h"

namespace vando::py {

// Runs `operation` on the bridge's runtime and drives `loop` on the calling thread (through its
// run_until_complete) until the operation has finished; returns its result, which does not pass
// through Python. The operation is started by the loop itself, once it runs: a loop that cannot
// run (closed, or already running) makes this return asyncio's own error, with nothing started.
// A Python exception raised while driving the loop is returned as the error (taken, so no
// exception is left set); when it stops the loop before the run's end (Ctrl-C, or the body
// stopped the loop), the loop's tasks are cancelled first and the loop is driven until the run
// has ended. Once the operation has started, the bridge is closed before returning: no native
// thread enters Python from then on (the process ends next, and a thread that took the lock late
// would be stopped half-way by the interpreter's shutdown). REQUIRES: the interpreter lock is
// held (the loop releases it while it waits).
std::expected<Result<ServiceCompletion>, PyRef> run_until_complete(
    PyObject* loop, asio::awaitable<Result<ServiceCompletion>> operation);

}  // namespace vando::py
