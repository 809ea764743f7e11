// await_python: a Python awaitable run as an asyncio task on the loop, awaited natively (the
// service body, as the service runtime awaits it).
#pragma once

#include <Python.h>

#include "py/boundary/py_ref.h"
#include "py/bridge/inbox.h"
#include "py/bridge/outcome.h"

namespace vando::py {

// Schedules `awaitable` as a task on the locals' event loop (from any thread, in the locals'
// context) and finishes with the task's result or exception; a task that was cancelled fails
// with a new asyncio.CancelledError. Takes the interpreter lock (through a PythonEntry) when
// started. When the bridge has been closed before the task's outcome came, no Python object can
// be made: the operation fails with an empty exception (a null PyRef), never succeeds.
PyOperation await_python(SharedTaskLocals locals, PyRef awaitable);

}  // namespace vando::py
