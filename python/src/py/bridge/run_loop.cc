#include "py/bridge/run_loop.h"

#include <asio/co_spawn.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "py/boundary/trampoline.h"
#include "py/bridge/asyncio_calls.h"
#include "py/bridge/outcome.h"
#include "py/bridge/python_entry.h"
#include "py/bridge/runtime.h"
#include "vando/error/exception_error.h"

namespace vando::py {

namespace {

// deliver(future, ok, value): sets the asyncio future's result (ok) or exception, unless it is
// done already (cancelled: the outcome is dropped). Runs on the event-loop thread.
PyObject* deliver(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3) {
    PyErr_SetString(PyExc_TypeError, "deliver() takes 3 arguments");
    return nullptr;
  }
  PyRef done = PyRef::steal(PyObject_CallMethod(args[0], "done", nullptr));
  if (!done) return nullptr;
  if (PyObject_IsTrue(done.get())) Py_RETURN_NONE;
  const char* method = PyObject_IsTrue(args[1]) ? "set_result" : "set_exception";
  return PyObject_CallMethod(args[0], method, "O", args[2]);
}

PyMethodDef deliver_def = {"deliver", method<deliver>(), METH_FASTCALL, nullptr};
PyObject* deliver_function() {
  static PyObject* kept = nullptr;
  return kept_function(deliver_def, kept);
}

// Hands `outcome` to `future` on its loop's thread. REQUIRES: the interpreter lock is held.
void hand_to_loop(PyObject* loop, PyObject* future, PyOutcome outcome) {
  PyObject* fn = deliver_function();
  PyObject* ok = outcome ? Py_True : Py_False;
  PyObject* value = outcome ? outcome->get() : outcome.error().get();
  PyRef r;
  if (fn != nullptr) {
    r = PyRef::steal(PyObject_CallMethod(loop, "call_soon_threadsafe", "OOOO", fn, future, ok,
                                         value ? value : Py_None));
  }
  // A closed loop has nobody left to tell.
  if (!r) PyErr_Clear();
}
// Cancels every task of `loop` that is not done. False (with no error left set) on failure.
bool cancel_all_tasks(PyObject* loop) {
  PyRef asyncio = PyRef::steal(PyImport_ImportModule("asyncio"));
  PyRef tasks =
      asyncio ? PyRef::steal(PyObject_CallMethod(asyncio.get(), "all_tasks", "O", loop)) : PyRef();
  PyRef iterator = tasks ? PyRef::steal(PyObject_GetIter(tasks.get())) : PyRef();
  if (!iterator) {
    PyErr_Clear();
    return false;
  }
  while (PyRef task = PyRef::steal(PyIter_Next(iterator.get()))) {
    if (!PyRef::steal(PyObject_CallMethod(task.get(), "cancel", nullptr))) PyErr_Clear();
  }
  PyErr_Clear();
  return true;
}
}  // namespace

std::expected<Result<ServiceCompletion>, PyRef> run_until_complete(
    PyObject* loop, asio::awaitable<Result<ServiceCompletion>> operation) {
  PyRef future = PyRef::steal(PyObject_CallMethod(loop, "create_future", nullptr));
  if (!future) return std::unexpected(std::move(take_python_error().error()));
  struct Finished {
    std::optional<Result<ServiceCompletion>> result;
    PyRef loop;
    PyRef future;
  };
  auto finished = std::make_shared<Finished>();
  finished->loop = PyRef::borrow(loop);
  finished->future = PyRef::borrow(future.get());
  asio::co_spawn(bridge_executor(), std::move(operation),
                 [finished](std::exception_ptr failure, Result<ServiceCompletion> result) {
                   if (failure) {
                     result = fail(error_from_exception("the service run failed: ", failure));
                   }
                   finished->result.emplace(std::move(result));
                   PythonEntry python;
                   if (!python) return;
                   hand_to_loop(finished->loop.get(), finished->future.get(),
                                PyOutcome(PyRef::borrow(Py_None)));
                   finished->loop = PyRef();
                   finished->future = PyRef();
                 });
  PyRef ran = PyRef::steal(PyObject_CallMethod(loop, "run_until_complete", "O", future.get()));
  if (ran) return std::move(*finished->result);
  PyRef interrupted = std::move(take_python_error().error());
  if (PyErr_GivenExceptionMatches(interrupted.get(), PyExc_KeyboardInterrupt)) {
    // Ctrl-C: cancel the loop's tasks (the body's among them), so that the run ends the way a
    // failed body ends it, and let the loop run until it has; then report the interruption.
    if (cancel_all_tasks(loop) &&
        !PyRef::steal(PyObject_CallMethod(loop, "run_until_complete", "O", future.get()))) {
      PyErr_Clear();
    }
  }
  return std::unexpected(std::move(interrupted));
}
}  // namespace vando::py
