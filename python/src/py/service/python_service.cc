/*
 * Runs the Python body of a service and turns what it produces into a native completion or error.
 * main enters Python briefly to call the body, leaves it again, and then awaits the resulting
 * operation through finish_body, which re-enters Python to convert the outcome. The interpreter is
 * thus not held while the body's coroutine is running, and that coroutine needs it to make
 * progress.
 */
#include "py/service/python_service.h"

#include "py/boundary/boxed.h"
#include "py/boundary/py_error.h"
#include "py/bridge/await_python.h"
#include "py/bridge/python_entry.h"
#include "py/service/py_platform_context.h"
#include "py/service/py_service_completion.h"

namespace vando::py {

namespace {

// Under `python -X dev`, prints the raised exception with its traceback to sys.stderr (the exit
// text alone does not say where it came from); the exception stays raised.
void show_in_dev_mode() {
  PyObject* flags = PySys_GetObject("flags");  // borrowed
  PyRef dev = flags ? PyRef::steal(PyObject_GetAttrString(flags, "dev_mode")) : PyRef();
  if (!dev || !PyObject_IsTrue(dev.get())) {
    if (!dev) PyErr_Clear();
    return;
  }
  // The exception is taken out of the interpreter while the traceback module runs, since Python
  // code must not be called with an error pending. A failure to print is cleared, so that giving
  // the exception back raises the body's own error and not the printing one.
  PyOutcome raised = take_python_error();
  PyRef traceback = PyRef::steal(PyImport_ImportModule("traceback"));
  PyRef printed = traceback ? PyRef::steal(PyObject_CallMethod(traceback.get(), "print_exception",
                                                               "O", raised.error().get()))
                            : PyRef();
  if (!printed) PyErr_Clear();
  give_outcome(std::move(raised));
}

// The body's raised exception as a native error.
VANDOError body_error() {
  // Printing comes first because error_from_python turns the raised exception into a native error,
  // after which there is no traceback left to show.
  show_in_dev_mode();
  return error_from_python();
}

}  // namespace

namespace detail {

Result<PyOperation> start_body(const PythonServiceCore& core,
                               const types::ServiceConfiguration& configuration, PyRef stream,
                               PyRef latest, service::DynPlatformContext context) {
  const ModuleState& state = *core.state;
  PyRef config = PyRef::steal(box(state.service_configuration, configuration));
  if (!config) return std::unexpected(error_from_python());
  PyRef py_context = PyRef::steal(platform_context_to_py(state, std::move(context), core.locals));
  if (!py_context) return std::unexpected(error_from_python());
  // A null pointer ends this argument list, so an absent stream or state has to be passed as None;
  // a null in its place would silently cut off the arguments after it. For an async def body this
  // call only creates the coroutine.
  PyRef result = PyRef::steal(
      PyObject_CallFunctionObjArgs(core.body.get(), config.get(), stream ? stream.get() : Py_None,
                                   latest ? latest.get() : Py_None, py_context.get(), nullptr));
  if (!result) return std::unexpected(body_error());
  PyRef inspect = PyRef::steal(PyImport_ImportModule("inspect"));
  PyRef awaitable =
      inspect ? PyRef::steal(PyObject_CallMethod(inspect.get(), "isawaitable", "O", result.get()))
              : PyRef();
  if (!awaitable) return std::unexpected(error_from_python());
  // A plain def that returns None, say, is reported here with a hint, while a plain def that
  // returns an awaitable is accepted.
  if (!PyObject_IsTrue(awaitable.get())) {
    PyErr_SetString(PyExc_TypeError, "service is not a coroutine (did you forget async def?)");
    return std::unexpected(error_from_python());
  }
  return await_python(core.locals, std::move(result));
}

Result<service::ServiceCompletion> completion_from(const PythonServiceCore& core,
                                                   PyOutcome outcome) {
  // The exception is raised again so that body_error handles it just like one thrown by the call
  // of the body, with the traceback shown in dev mode.
  if (!outcome) {
    give_outcome(std::move(outcome));
    return std::unexpected(body_error());
  }
  service::ServiceCompletion completion;
  // A body that ends without a return statement yields None and so fails here with a TypeError
  // naming "result".
  if (!service_completion_from_py(*core.state, outcome->get(), "result", completion)) {
    return std::unexpected(error_from_python());
  }
  return completion;
}

// Takes the core by value, so the body and its task locals stay alive in this frame for the whole
// run.
asio::awaitable<Result<service::ServiceCompletion>> finish_body(PythonServiceCore core,
                                                                PyOperation body) {
  PyOutcome outcome = co_await std::move(body);
  PythonEntry python;
  // Closed: nothing of Python is touched; the references of the outcome and the core go to the
  // pending queue (py_ref.h).
  if (!python) co_return fail(bridge_closed_error());
  Result<service::ServiceCompletion> completion = completion_from(core, std::move(outcome));
  // Drops the references while Python is still entered. Parameters outlive the local `python`, so
  // otherwise they would be released after it and go to the pending queue.
  core = PythonServiceCore{};
  co_return completion;
}

}  // namespace detail

asio::awaitable<Result<service::ServiceCompletion>> PythonNoStorageService::main(
    types::ServiceConfiguration configuration, Storage, std::optional<std::monostate>,
    service::DynPlatformContext context) && {
  // Declared outside the block so that the result survives it: the block's end leaves Python
  // before anything is awaited.
  std::optional<Result<PyOperation>> started;
  {
    PythonEntry python;
    if (!python) co_return fail(bridge_closed_error());
    // Without storage both references are null, so the body receives None for its stream and its
    // state.
    started.emplace(detail::start_body(core, configuration, PyRef(), PyRef(), std::move(context)));
  }
  if (!*started) co_return std::unexpected(std::move(*started).error());
  auto finish = detail::finish_body(std::move(core), std::move(**started));
  co_return co_await std::move(finish);
}

}  // namespace vando::py
