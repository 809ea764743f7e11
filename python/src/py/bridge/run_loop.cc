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

// The event loop of the calling thread: the current one, or a new one made current. Unlike
// asyncio.get_event_loop() alone, this does not depend on the implicit creation of a loop that
// newer Pythons deprecate and remove.
constexpr const char* kLoopSource = R"(
def event_loop():
    import asyncio, warnings
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        try:
            return asyncio.get_event_loop()
        except (DeprecationWarning, RuntimeError):
            pass
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    return loop

def sigint_guard(loop):
    # For the run, Ctrl-C cancels the loop's tasks (the body's among them) instead of raising
    # KeyboardInterrupt wherever the loop happens to be, which can lose a wake-up inside asyncio;
    # a second Ctrl-C raises at once. Returns a function that restores the default handler and
    # says whether Ctrl-C was pressed, or None where the default handler is not in place.
    import asyncio, signal, threading
    if threading.current_thread() is not threading.main_thread():
        return None
    if signal.getsignal(signal.SIGINT) is not signal.default_int_handler:
        return None
    interrupted = []
    def on_sigint(signum, frame):
        if interrupted:
            raise KeyboardInterrupt()
        interrupted.append(True)
        for task in asyncio.all_tasks(loop):
            task.cancel()
        loop.call_soon_threadsafe(lambda: None)
    signal.signal(signal.SIGINT, on_sigint)
    def restore():
        signal.signal(signal.SIGINT, signal.default_int_handler)
        return bool(interrupted)
    return restore
)";

// The helper functions of kLoopSource, in a namespace of their own; null with a Python error.
PyRef helpers() {
  PyRef globals = PyRef::steal(PyDict_New());
  if (!globals) return {};
  if (PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) < 0) return {};
  // asyncio looks at the calling module's name when it warns.
  PyRef name = PyRef::steal(PyUnicode_FromString("vando_declare_service_py"));
  if (!name || PyDict_SetItemString(globals.get(), "__name__", name.get()) < 0) return {};
  PyRef ran = PyRef::steal(PyRun_String(kLoopSource, Py_file_input, globals.get(), globals.get()));
  if (!ran) return {};
  return globals;
}

// Calls helper `name` of kLoopSource with `argument` (or none); null with a Python error.
PyRef call_helper(const char* name, PyObject* argument) {
  // Made on first use and kept for the life of the process (made again after a failure).
  static PyObject* kept = nullptr;
  if (kept == nullptr) kept = helpers().release();
  if (kept == nullptr) return {};
  PyObject* fn = PyDict_GetItemString(kept, name);  // borrowed
  if (fn == nullptr) {
    PyErr_Format(PyExc_SystemError, "missing helper %s", name);
    return {};
  }
  return PyRef::steal(argument ? PyObject_CallOneArg(fn, argument) : PyObject_CallNoArgs(fn));
}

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

namespace {

// The service run of run_until_complete: the operation until it is started, its result once it
// has finished, and the asyncio future that tells the loop so.
struct ServiceRun {
  std::optional<asio::awaitable<Result<service::ServiceCompletion>>> operation;
  std::optional<Result<service::ServiceCompletion>> result;
  PyRef loop;
  PyRef future;
};

constexpr const char* kRunCapsule = "vando.bridge.run";

void run_capsule_destructor(PyObject* capsule) {
  delete static_cast<std::shared_ptr<ServiceRun>*>(PyCapsule_GetPointer(capsule, kRunCapsule));
  PyErr_Clear();
}

// start_run(), on the loop's thread once the loop runs: starts the operation on the bridge's
// runtime; when it has finished, its result is kept and the future is resolved.
PyObject* start_run(PyObject* capsule, PyObject*) {
  auto* kept =
      static_cast<std::shared_ptr<ServiceRun>*>(PyCapsule_GetPointer(capsule, kRunCapsule));
  if (kept == nullptr) return nullptr;
  std::shared_ptr<ServiceRun> run = *kept;
  if (!run->operation) Py_RETURN_NONE;
  auto operation = std::move(*run->operation);
  run->operation.reset();
  asio::co_spawn(bridge_executor(), std::move(operation),
                 [run](std::exception_ptr failure, Result<service::ServiceCompletion> result) {
                   if (failure) {
                     result = fail(error_from_exception("the service run failed: ", failure));
                   }
                   run->result.emplace(std::move(result));
                   PythonEntry python;
                   if (!python) return;
                   hand_to_loop(run->loop.get(), run->future.get(),
                                PyOutcome(PyRef::borrow(Py_None)));
                   run->loop = PyRef();
                   run->future = PyRef();
                 });
  Py_RETURN_NONE;
}

PyMethodDef start_run_def = {"start_run", method<start_run>(), METH_NOARGS, nullptr};

}  // namespace

namespace {
// Drives the loop until the run has ended (run_until_complete without the Ctrl-C handler).
std::expected<Result<service::ServiceCompletion>, PyRef> drive(
    PyObject* loop, asio::awaitable<Result<service::ServiceCompletion>> operation);
}  // namespace

PyRef current_event_loop() { return call_helper("event_loop", nullptr); }

std::expected<Result<service::ServiceCompletion>, PyRef> run_until_complete(
    PyObject* loop, asio::awaitable<Result<service::ServiceCompletion>> operation) {
  PyRef restore = call_helper("sigint_guard", loop);
  if (!restore) return std::unexpected(std::move(take_python_error().error()));
  std::expected<Result<service::ServiceCompletion>, PyRef> outcome =
      drive(loop, std::move(operation));
  if (restore.get() != Py_None) {
    PyRef interrupted = PyRef::steal(PyObject_CallNoArgs(restore.get()));
    if (!interrupted) return std::unexpected(std::move(take_python_error().error()));
    if (outcome && PyObject_IsTrue(interrupted.get())) {
      // The run has ended after Ctrl-C: the interruption is what the process ends with.
      PyErr_SetNone(PyExc_KeyboardInterrupt);
      return std::unexpected(std::move(take_python_error().error()));
    }
  }
  return outcome;
}

namespace {

std::expected<Result<service::ServiceCompletion>, PyRef> drive(
    PyObject* loop, asio::awaitable<Result<service::ServiceCompletion>> operation) {
  const auto raised = [] { return std::unexpected(std::move(take_python_error().error())); };
  auto run = std::make_shared<ServiceRun>();
  run->operation.emplace(std::move(operation));
  run->loop = PyRef::borrow(loop);
  run->future = PyRef::steal(PyObject_CallMethod(loop, "create_future", nullptr));
  if (!run->future) return raised();
  PyRef capsule = PyRef::steal(
      PyCapsule_New(new std::shared_ptr<ServiceRun>(run), kRunCapsule, &run_capsule_destructor));
  if (!capsule) return raised();
  PyRef start = PyRef::steal(PyCFunction_New(&start_run_def, capsule.get()));
  if (!start) return raised();
  // The operation starts only once the loop runs it: a loop that cannot run (closed, or already
  // running, inside asyncio.run) raises asyncio's own error here or from run_until_complete,
  // and nothing has started.
  PyRef started = PyRef::steal(PyObject_CallMethod(loop, "call_soon", "O", start.get()));
  if (!started) return raised();
  PyObject* future = run->future.get();
  PyRef ran = PyRef::steal(PyObject_CallMethod(loop, "run_until_complete", "O", future));
  if (!ran && run->operation) {
    // The loop never ran the start (an already-running loop still holds it): withdrawn.
    PyRef failure = std::move(take_python_error().error());
    if (!PyRef::steal(PyObject_CallMethod(started.get(), "cancel", nullptr))) PyErr_Clear();
    run->operation.reset();
    return std::unexpected(std::move(failure));
  }
  std::expected<Result<service::ServiceCompletion>, PyRef> outcome;
  if (ran) {
    outcome = std::move(*run->result);
  } else {
    // The loop stopped before the run's end (Ctrl-C, or the body stopped it): cancel the loop's
    // tasks (the body's among them), so that the run ends the way a failed body ends it, and let
    // the loop run until it has; then report what stopped the loop.
    outcome = raised();
    if (cancel_all_tasks(loop) &&
        !PyRef::steal(PyObject_CallMethod(loop, "run_until_complete", "O", future))) {
      PyErr_Clear();
    }
  }
  // The process ends next: native threads must stay out of Python from here on.
  close_bridge();
  return outcome;
}

}  // namespace

}  // namespace vando::py
