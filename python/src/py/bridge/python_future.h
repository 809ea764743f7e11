// PythonFuture, the module's awaitable, and the functions that make one for a native operation.
//
// A PythonFuture holds a lazy native operation and starts it only when awaited. The operation
// runs on an InlineStrand of its own: it starts on the event-loop thread, during the await. When
// it finishes there without suspending (an in-memory read, index(), a read of an idle SQLite
// connection), its outcome is made at once and the await returns it: no thread hop, no asyncio
// future, no turn of the loop. Otherwise it goes on, after each suspension, on the thread that
// answered it (a database worker, a network thread) and finishes with a function that makes the
// Python outcome; that function runs on the loop's thread, where the outcome reaches an asyncio
// future, through the inbox (inbox.h). Cancelling the asyncio future cancels the operation, and
// an outcome that arrives for a cancelled future is not made. A task that only meets outcomes
// ready at once gives the loop a turn about once per millisecond all the same (the outcome then
// goes through a future), so it starves no other task.
#pragma once

#include <Python.h>

#include <asio/awaitable.hpp>
#include <chrono>
#include <type_traits>
#include <utility>

#include "py/boundary/module_state.h"
#include "py/boundary/py_error.h"
#include "py/bridge/inbox.h"
#include "py/bridge/outcome.h"
#include "vando/error/result.h"

namespace vando::py {

// Creates the PythonFuture class owned by `module`; null with a Python error on failure.
PyTypeObject* create_python_future_type(PyObject* module);
// How long a run of outcomes taken at once may go on before the loop gets a turn (1 ms unless
// changed); returns the window it replaces. For tests that need no turn at all.
std::chrono::microseconds set_inline_run_window(std::chrono::microseconds window);

// Creates the class of what awaiting a PythonFuture yields when its outcome is ready at once
// (an iterator, in no module); null with a Python error on failure.
PyTypeObject* create_ready_outcome_type(PyObject* module);

// The module's awaitable for `operation`: nothing runs until it is awaited. Returns a new
// reference, or null with a Python error set. REQUIRES: the interpreter lock is held.
PyObject* python_future(const ModuleState& state, SharedTaskLocals locals,
                        PyFutureOperation operation);

namespace detail {
PyOutcome native_error_outcome(const ModuleState& state, const VANDOError& error);
PyOutcome native_error_outcome(const ModuleState& state, const StdError& error);

// Adapts an operation that fails with a native error: its failure becomes VANDOPyError; on
// success `convert(T&&) -> PyOutcome` makes the outcome. Both are made on the event-loop thread
// with the interpreter lock held. `state` must outlive the operation (it is the module's state).
template <class T, class E, class Convert>
PyFutureOperation with_outcome(const ModuleState* state, asio::awaitable<Result<T, E>> operation,
                               Convert convert) {
  Result<T, E> result = co_await std::move(operation);
  if (!result) {
    co_return [state, error = std::move(result).error()]() mutable {
      return native_error_outcome(*state, error);
    };
  }
  if constexpr (std::is_void_v<T>) {
    co_return [convert = std::move(convert)]() mutable { return convert(); };
  } else {
    co_return [convert = std::move(convert), value = std::move(*result)]() mutable {
      return convert(std::move(value));
    };
  }
}
}  // namespace detail

// The module's awaitable for a native `operation` that fails with a native error (raised as
// VANDOPyError) or succeeds with a value that `convert(T&&) -> PyOutcome` turns into the Python
// result, on the event-loop thread with the interpreter lock held. Nothing runs until it is
// awaited. Returns a new reference, or null with a Python error set.
// REQUIRES: the interpreter lock is held.
template <class T, class E, class Convert>
PyObject* native_awaitable(const ModuleState& state, SharedTaskLocals locals,
                           asio::awaitable<Result<T, E>> operation, Convert convert) {
  return python_future(state, std::move(locals),
                       detail::with_outcome(&state, std::move(operation), std::move(convert)));
}

}  // namespace vando::py
