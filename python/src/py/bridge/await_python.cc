/*
 * Carries the outcome of a Python awaitable back to a native coroutine. StartTask schedules
 * start_task on the loop's thread, which turns the awaitable into a task and attaches
 * on_task_done, which in turn sends the outcome. The TaskWatch holding the reply belongs to a
 * capsule that travels along this chain, first as a call argument, then as the callback's self. If
 * the capsule dies before anything was sent, the wait ends without an outcome and await_python
 * supplies an error instead.
 */
#include "py/bridge/await_python.h"

#include <optional>
#include <utility>

#include "py/boundary/trampoline.h"
#include "py/bridge/asyncio_calls.h"
#include "py/bridge/python_entry.h"
#include "vando/async/reply.h"

namespace vando::py {

namespace {

// The native side of a Python task awaited by await_python.
struct TaskWatch {
  async::Reply<PyOutcome> reply;
  // Empty until start_task has attached the callback, and emptied again by on_task_done.
  PyRef task;
};

// PyCapsule_GetPointer compares this name and fails on a capsule of another kind.
constexpr const char* kTaskCapsule = "vando.bridge.task";

void task_capsule_destructor(PyObject* capsule) {
  delete static_cast<TaskWatch*>(PyCapsule_GetPointer(capsule, kTaskCapsule));
  PyErr_Clear();
}

// Yields an error in every case: a new CancelledError, or the exception that kept it from being
// made. REQUIRES: the interpreter lock is held.
PyOutcome cancelled_error() {
  PyRef asyncio = PyRef::steal(PyImport_ImportModule("asyncio"));
  if (!asyncio) return take_python_error();
  PyRef cls = PyRef::steal(PyObject_GetAttrString(asyncio.get(), "CancelledError"));
  if (!cls) return take_python_error();
  PyRef error = PyRef::steal(PyObject_CallNoArgs(cls.get()));
  if (!error) return take_python_error();
  return std::unexpected(std::move(error));
}

// Done callback of the task: its outcome goes to the waiting native operation.
PyObject* on_task_done(PyObject* capsule, PyObject* task) {
  auto* watch = static_cast<TaskWatch*>(PyCapsule_GetPointer(capsule, kTaskCapsule));
  if (watch == nullptr) return nullptr;
  // Breaks the reference cycle of task, callback, capsule and watch; the caller's reference keeps
  // `task` alive for the calls below.
  watch->task = PyRef();
  // Asked first because exception() raises on a cancelled task instead of returning.
  PyRef cancelled = PyRef::steal(PyObject_CallMethod(task, "cancelled", nullptr));
  if (!cancelled) return nullptr;
  if (PyObject_IsTrue(cancelled.get())) {
    watch->reply.send(cancelled_error());
    Py_RETURN_NONE;
  }
  PyRef exception = PyRef::steal(PyObject_CallMethod(task, "exception", nullptr));
  if (!exception) {
    watch->reply.send(take_python_error());
  } else if (exception.get() != Py_None) {
    watch->reply.send(std::unexpected(std::move(exception)));
  } else {
    PyRef result = PyRef::steal(PyObject_CallMethod(task, "result", nullptr));
    watch->reply.send(result ? PyOutcome(std::move(result)) : take_python_error());
  }
  Py_RETURN_NONE;
}

PyMethodDef on_task_done_def = {"on_task_done", method<on_task_done>(), METH_O, nullptr};

// start_task(awaitable, capsule), on the loop's thread: the awaitable as a task, watched.
PyObject* start_task(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3) {
    PyErr_SetString(PyExc_TypeError, "start_task() takes 3 arguments");
    return nullptr;
  }
  PyObject* awaitable = args[0];
  PyObject* capsule = args[1];
  PyObject* loop = args[2];
  auto* watch = static_cast<TaskWatch*>(PyCapsule_GetPointer(capsule, kTaskCapsule));
  if (watch == nullptr) return nullptr;
  PyRef asyncio = PyRef::steal(PyImport_ImportModule("asyncio"));
  PyRef ensure =
      asyncio ? PyRef::steal(PyObject_GetAttrString(asyncio.get(), "ensure_future")) : PyRef();
  PyRef task;
  if (ensure) {
    PyRef posargs = PyRef::steal(PyTuple_Pack(1, awaitable));
    // ensure_future accepts `loop` only as a keyword.
    PyRef kwargs = PyRef::steal(Py_BuildValue("{s:O}", "loop", loop));
    if (posargs && kwargs)
      task = PyRef::steal(PyObject_Call(ensure.get(), posargs.get(), kwargs.get()));
  }
  if (!task) {
    // The failure goes to the native waiter; raising it here would only reach the loop's exception
    // handler.
    watch->reply.send(take_python_error());
    Py_RETURN_NONE;
  }
  // The capsule becomes the callback's self, so the watch lives at least as long as the callback.
  PyRef callback = PyRef::steal(PyCFunction_New(&on_task_done_def, capsule));
  PyRef added =
      callback
          ? PyRef::steal(PyObject_CallMethod(task.get(), "add_done_callback", "O", callback.get()))
          : PyRef();
  if (!added) {
    watch->reply.send(take_python_error());
    Py_RETURN_NONE;
  }
  // Kept until the task is done: the loop itself holds tasks only weakly.
  watch->task = std::move(task);
  Py_RETURN_NONE;
}

PyMethodDef start_task_def = {"start_task", method<start_task>(), METH_FASTCALL, nullptr};

struct StartTask {
  SharedTaskLocals locals;
  PyRef awaitable;
  void operator()(async::Reply<PyOutcome> reply) {
    // Declared first, hence destroyed last: the references below are released while the lock is
    // still held.
    PythonEntry python;
    if (!python) {
      (void)awaitable.release();
      return;  // the reply is dropped: the operation ends without an outcome
    }
    auto* watch = new TaskWatch{std::move(reply), PyRef()};
    // From here the capsule owns `watch`; only when it could not be made is `watch` deleted by
    // hand.
    PyRef capsule = PyRef::steal(PyCapsule_New(watch, kTaskCapsule, &task_capsule_destructor));
    if (!capsule) {
      PyOutcome error = take_python_error();
      watch->reply.send(std::move(error));
      delete watch;
      return;
    }
    PyObject* loop = locals->event_loop.get();
    static PyObject* kept = nullptr;
    PyObject* fn = kept_function(start_task_def, kept);
    PyRef scheduled;
    if (fn != nullptr) {
      PyRef call_soon = PyRef::steal(PyObject_GetAttrString(loop, "call_soon_threadsafe"));
      PyRef posargs = PyRef::steal(PyTuple_Pack(4, fn, awaitable.get(), capsule.get(), loop));
      PyRef kwargs = PyRef::steal(PyDict_New());
      // A context of None is left out, so the loop uses the caller's current one. Otherwise
      // start_task runs in the given context, and the task it creates copies that.
      if (call_soon && posargs && kwargs &&
          (locals->context.get() == Py_None ||
           PyDict_SetItemString(kwargs.get(), "context", locals->context.get()) == 0)) {
        scheduled = PyRef::steal(PyObject_Call(call_soon.get(), posargs.get(), kwargs.get()));
      }
    }
    // `watch` is still valid here, since the local `capsule` holds it.
    if (!scheduled) watch->reply.send(take_python_error());
    // Released now, under the lock, rather than whenever this object is destroyed.
    awaitable = PyRef();
  }
};
}  // namespace

PyOperation await_python(SharedTaskLocals locals, PyRef awaitable) {
  auto receive =
      async::receive_reply<PyOutcome>(StartTask{std::move(locals), std::move(awaitable)});
  std::optional<PyOutcome> outcome = co_await std::move(receive);
  if (outcome) co_return std::move(*outcome);
  // Entered only after the co_await, so the lock is not held across the suspension.
  PythonEntry python;
  if (!python) co_return std::unexpected(PyRef());
  // The bridge is open but the reply was dropped, for example because the loop discarded
  // start_task before running it: reported as a cancellation.
  co_return cancelled_error();
}
}  // namespace vando::py
