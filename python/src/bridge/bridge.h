// The bridge between Python's asyncio and the native asynchronous operations.
//
// - PythonFuture: the module's awaitable. It holds a lazy native operation and starts it only
//   when awaited (do_async_pyerr makes one). The operation runs on an InlineStrand of its own:
//   it starts on the event-loop thread and goes on, after each suspension, on the thread that
//   answered it (a database worker, a network thread), so that an awaited read costs two thread
//   hops: to the worker and back. It finishes with a function that makes the Python outcome;
//   that function runs on the loop's thread, where the outcome reaches the asyncio future, in
//   batches handed over through the loop's call_soon_threadsafe. Cancelling the asyncio future
//   cancels the operation, and an outcome that arrives for a cancelled future is not made.
// - Task locals: the event loop (and contextvars context, or None) that Python work of an
//   operation is scheduled on, and the inbox of outcomes waiting for that loop.
// - await_python: a Python awaitable run as an asyncio task on the loop, awaited natively.
// - The bridge's runtime: a process-wide pool of threads, built on first use, on which
//   run_until_complete runs the service (never on the event-loop thread).
// - run_until_complete: drives the event loop on the calling thread until a native operation
//   running on the bridge's runtime has finished.
//
// Outcomes carry Python objects as PyRef, which may be dropped on any thread.
#pragma once

#include <Python.h>

#include <asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "error.h"
#include "module_state.h"
#include "util/py_ref.h"
#include "vando/async/thread_pool.h"
#include "vando/error/result.h"
#include "vando/error/service_completion.h"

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

// Outcomes finished on other threads, waiting to be handed to the futures of one event loop.
struct Inbox;

struct TaskLocals {
  PyRef event_loop;
  PyRef context;  // a contextvars.Context, or None
  std::shared_ptr<Inbox> inbox;
};
using SharedTaskLocals = std::shared_ptr<const TaskLocals>;

// The task locals of `loop` with the context None (and a new inbox).
// REQUIRES: the interpreter lock is held.
SharedTaskLocals task_locals_for(PyObject* loop);

// Holds the interpreter lock on a native thread, unless the bridge has been closed (the process is
// ending; see run_until_complete): then the lock is not taken, the guard is false, and the caller
// must leave Python objects alone (their references are abandoned rather than released). Every
// native thread that may still run once the bridge is closed enters Python through this guard,
// never through a bare GilGuard.
class PythonEntry {
 public:
  PythonEntry();
  ~PythonEntry();
  PythonEntry(const PythonEntry&) = delete;
  PythonEntry& operator=(const PythonEntry&) = delete;
  explicit operator bool() const noexcept { return gil_.has_value(); }

 private:
  std::optional<GilGuard> gil_;
};

// The bridge's runtime (built on first use; never torn down, since its threads may still be
// finishing work when the interpreter exits). Its size is the number of processors (at least 2),
// or VANDO_BRIDGE_THREADS (1 to 256) when set. Awaited PythonFutures do not run on it.
async::ThreadPool::executor_type bridge_executor();

// Creates the PythonFuture class owned by `module`; null with a Python error on failure.
PyTypeObject* create_python_future_type(PyObject* module);

// The module's awaitable for `operation`: nothing runs until it is awaited. Returns a new
// reference, or null with a Python error set. REQUIRES: the interpreter lock is held.
PyObject* do_async_pyerr(const ModuleState& state, SharedTaskLocals locals,
                         PyFutureOperation operation);

namespace detail {
PyOutcome native_error_outcome(const ModuleState& state, const VANDOError& error);
PyOutcome native_error_outcome(const ModuleState& state, const StdError& error);
}  // namespace detail

// Adapts an operation that fails with a native error: its failure becomes VANDOPyError; on
// success `convert(T&&) -> PyOutcome` makes the outcome. Both are made on the event-loop thread
// with the interpreter lock held. `state` must outlive the operation (it is the module's state).
template <class T, class E, class Convert>
PyFutureOperation do_async(const ModuleState* state, asio::awaitable<Result<T, E>> operation,
                           Convert convert) {
  Result<T, E> result = co_await std::move(operation);
  if (!result) {
    co_return [state, error = std::move(result).error()]() mutable {
      return detail::native_error_outcome(*state, error);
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

// Schedules `awaitable` as a task on the locals' event loop (from any thread, in the locals'
// context) and finishes with the task's result or exception; a task that was cancelled fails
// with a new asyncio.CancelledError. Takes the interpreter lock (through a PythonEntry) when
// started. When the bridge has been closed before the task's outcome came, no Python object can
// be made: the operation fails with an empty exception (a null PyRef), never succeeds.
PyOperation await_python(SharedTaskLocals locals, PyRef awaitable);

// The error of a service run that needed Python after the bridge was closed.
VANDOError bridge_closed_error();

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
