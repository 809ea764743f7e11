// The bridge between Python's asyncio and the native asynchronous operations.
//
// - PythonFuture: the module's awaitable. It holds a lazy native operation and starts it only
//   when awaited (native_awaitable makes one). The operation runs on an InlineStrand of its own:
//   it starts on the event-loop thread, during the await. When it finishes there without
//   suspending (an in-memory read, index(), a read of an idle SQLite connection), its outcome is
//   made at once and the await returns it: no thread hop, no asyncio future, no turn of the
//   loop. Otherwise it goes on, after each suspension, on the thread that answered it (a
//   database worker, a network thread) and finishes with a function that makes the Python
//   outcome; that function runs on the loop's thread, where the outcome reaches an asyncio
//   future, in batches handed over through the loop's call_soon_threadsafe. Cancelling the
//   asyncio future cancels the operation, and an outcome that arrives for a cancelled future is
//   not made. A task that only meets outcomes ready at once gives the loop a turn about once per
//   millisecond all the same (the outcome then goes through a future), so it starves no other
//   task.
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
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "py/boundary/module_state.h"
#include "py/boundary/py_error.h"
#include "py/boundary/py_ref.h"
#include "vando/async/thread_pool.h"
#include "vando/error/result.h"
#include "vando/service/service_completion.h"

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
// ending): then the lock is not taken, the guard is false, and the caller must leave Python
// objects alone (their references are abandoned rather than released).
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

// Lets no native thread enter Python from now on, and waits (with the interpreter lock released)
// until the threads inside have left. Called once the run's result is in, before the process
// ends: a thread that took the lock late would otherwise be stopped half-way by the interpreter's
// shutdown. REQUIRES: the interpreter lock is held.
void close_bridge();

// The bridge's runtime (built on first use; never torn down, since its threads may still be
// finishing work when the interpreter exits). Its size is the number of processors (at least 2),
// or VANDO_BRIDGE_THREADS (1 to 256) when set. Awaited PythonFutures do not run on it.
async::ThreadPool::executor_type bridge_executor();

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

// Schedules `awaitable` as a task on the locals' event loop (from any thread, in the locals'
// context) and finishes with the task's result or exception; a task that was cancelled fails
// with a new asyncio.CancelledError. Takes the interpreter lock when started.
PyOperation await_python(SharedTaskLocals locals, PyRef awaitable);

// Runs `operation` on the bridge's runtime and drives `loop` on the calling thread (through its
// run_until_complete) until the operation has finished; returns its result, which does not pass
// through Python. A Python exception raised while driving the loop is returned as the error
// (taken, so no exception is left set). REQUIRES: the interpreter lock is held (the loop releases
// it while it waits).
std::expected<Result<ServiceCompletion>, PyRef> run_until_complete(
    PyObject* loop, asio::awaitable<Result<ServiceCompletion>> operation);

}  // namespace vando::py
