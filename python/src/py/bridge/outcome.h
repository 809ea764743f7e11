// What the bridge's native operations yield: a Python object or a Python exception object,
// and the functions that take and give them.
//
// Outcomes carry Python objects as PyRef, which may be dropped on any thread.
#pragma once

#include <Python.h>

#include <asio/awaitable.hpp>
#include <exception>
#include <expected>
#include <functional>

#include "py/boundary/py_ref.h"

namespace vando::py {

// What a native operation of the bridge yields: a Python object, or a Python exception object.
using PyOutcome = std::expected<PyRef, PyRef>;
using PyOperation = asio::awaitable<PyOutcome>;
// How the Python outcome of a PythonFuture's operation is made: run on the event-loop thread
// with the interpreter lock held, once, when the outcome is delivered; never run when the
// awaiting future is done by then (cancelled).
using PyOutcomeMaker = std::move_only_function<PyOutcome()>;
using PyFutureOperation = asio::awaitable<PyOutcomeMaker>;

// Takes the raised Python exception (clearing it) as a failed outcome.
// REQUIRES: the interpreter lock is held and an exception is set.
PyOutcome take_python_error();
// Raises the outcome's exception, or returns a new reference to its value (null when raised).
// REQUIRES: the interpreter lock is held.
PyObject* give_outcome(PyOutcome outcome);

// The outcome of an operation that ended with a C++ exception: RuntimeError "native operation
// failed: ..." REQUIRES: the interpreter lock is held.
PyOutcome failed_operation_outcome(std::exception_ptr failure);

}  // namespace vando::py
