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
// through Python. A Python exception raised while driving the loop is returned as the error
// (taken, so no exception is left set). REQUIRES: the interpreter lock is held (the loop releases
// it while it waits).
std::expected<Result<ServiceCompletion>, PyRef> run_until_complete(
    PyObject* loop, asio::awaitable<Result<ServiceCompletion>> operation);

}  // namespace vando::py
