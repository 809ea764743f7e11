// Running the event loop for a service run, and the whole of Ctrl-C: the loop is driven on the
// calling thread until a native operation on the bridge's runtime has finished. For the run,
// Ctrl-C cancels the loop's tasks (the body's among them) instead of raising KeyboardInterrupt
// wherever the loop happens to be (which can lose a wake-up inside asyncio); the run then ends
// the way a failed body ends it, and the interruption is raised afterwards. A second Ctrl-C
// raises at once.
#pragma once

#include <Python.h>

#include <asio/awaitable.hpp>
#include <expected>

#include "py/boundary/py_ref.h"
#include "vando/error/result.h"
#include "vando/service/service_completion.h"

namespace vando::py {

// The event loop of the calling thread: the current one, or a new one made current (without
// relying on the implicit creation of a loop that newer Pythons deprecate and remove). Null
// with a Python error on failure. REQUIRES: the interpreter lock is held.
PyRef current_event_loop();

// Runs `operation` on the bridge's runtime and drives `loop` on the calling thread (through its
// run_until_complete) until the operation has finished; returns its result, which does not pass
// through Python. The operation is started by the loop itself, once it runs: a loop that cannot
// run (closed, or already running) makes this return asyncio's own error, with nothing started.
// A Python exception raised while driving the loop is returned as the error (taken, so no
// exception is left set); when it stops the loop before the run's end (Ctrl-C, or the body
// stopped the loop), the loop's tasks are cancelled first and the loop is driven until the run
// has ended; when Ctrl-C was pressed (with Python's default handler in place on the main thread)
// the error is KeyboardInterrupt. Once the operation has started, the bridge is closed before
// returning: no native thread enters Python from then on (the process ends next, and a thread that
// took the lock late would be stopped half-way by the interpreter's shutdown). REQUIRES: the
// interpreter lock is held (the loop releases it while it waits).
std::expected<Result<service::ServiceCompletion>, PyRef> run_until_complete(
    PyObject* loop, asio::awaitable<Result<service::ServiceCompletion>> operation);

}  // namespace vando::py
