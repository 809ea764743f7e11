#include "py/service/declare_service.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "py/boundary/args.h"
#include "py/boundary/boxed.h"
#include "py/boundary/module_state.h"
#include "py/boundary/py_error.h"
#include "py/boundary/trampoline.h"
#include "py/bridge/inbox.h"
#include "py/bridge/python_entry.h"
#include "py/bridge/run_loop.h"
#include "py/service/python_service.h"
#include "py/service/python_stream_service.h"
#include "py/storage/storage_objects.h"
#include "py/types/py_types.h"
#include "vando/async/reply.h"
#include "vando/error/basic_error.h"
#include "vando/executor/registry.h"
#include "vando/service/dyn_service.h"

namespace vando::py {

namespace {

// The event loop of the calling thread: the current one, or a new one made current. Unlike
// asyncio.get_event_loop() alone, this does not depend on the implicit creation of a loop that
// newer Pythons deprecate and remove.
constexpr const char* kEventLoopSource = R"(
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

// The helper functions of kEventLoopSource, in a namespace of their own.
PyRef helpers() {
  PyRef globals = PyRef::steal(PyDict_New());
  if (!globals) return {};
  if (PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) < 0) return {};
  // asyncio looks at the calling module's name when it warns.
  PyRef name = PyRef::steal(PyUnicode_FromString("vando_declare_service_py"));
  if (!name || PyDict_SetItemString(globals.get(), "__name__", name.get()) < 0) return {};
  PyRef ran =
      PyRef::steal(PyRun_String(kEventLoopSource, Py_file_input, globals.get(), globals.get()));
  if (!ran) return {};
  return globals;
}

PyRef call_helper(PyObject* helpers, const char* name, PyObject* argument) {
  PyObject* fn = PyDict_GetItemString(helpers, name);  // borrowed
  if (fn == nullptr) {
    PyErr_Format(PyExc_SystemError, "missing helper %s", name);
    return {};
  }
  return PyRef::steal(argument ? PyObject_CallOneArg(fn, argument) : PyObject_CallNoArgs(fn));
}

// The service thread: looks the executor up, runs the service with it, flushes standard output
// and standard error, and answers with the result.
template <class S>
void service_thread(S service, types::ServiceConfiguration configuration,
                    async::Reply<Result<ServiceCompletion>> reply) {
  Result<ServiceCompletion> result = [&]() -> Result<ServiceCompletion> {
    auto executor = executor::get_current();
    if (!executor) return fail(std::move(executor).error());
    return (*executor)->execute(std::move(configuration),
                                service::DynService::of(std::move(service)));
  }();
  std::fflush(stdout);
  std::fflush(stderr);
  reply.send(std::move(result));
}

// The service run operation: starts the service thread and waits for its answer without holding
// a thread of the bridge's runtime (so awaitables of the body always find one).
template <class S>
asio::awaitable<Result<ServiceCompletion>> service_run(S service,
                                                       types::ServiceConfiguration configuration) {
  struct Start {
    S service;
    types::ServiceConfiguration configuration;
    void operator()(async::Reply<Result<ServiceCompletion>> reply) {
      auto job = std::make_shared<std::optional<async::Reply<Result<ServiceCompletion>>>>(
          std::move(reply));
      try {
        std::thread([service = std::move(service), configuration = std::move(configuration),
                     job]() mutable {
          service_thread(std::move(service), std::move(configuration), std::move(**job));
        }).detach();
      } catch (const std::system_error& e) {
        if (*job) {
          (*job)->send(fail(BasicVANDOError::owned(
              std::string("couldn't start the service thread: ") + e.what())));
        }
      }
    }
  };
  auto receive = async::receive_reply<Result<ServiceCompletion>>(
      Start{std::move(service), std::move(configuration)});
  std::optional<Result<ServiceCompletion>> result = co_await std::move(receive);
  if (!result) {
    co_return fail(BasicVANDOError::from_static("the service thread ended without a result"));
  }
  co_return std::move(*result);
}

// Ends the process: SystemExit with the completion's exit code, or with the error's text.
PyObject* exit_with(Result<ServiceCompletion> result) {
  PyRef code;
  if (result) {
    code = PyRef::steal(PyLong_FromLong(exit_code(*result)));
  } else {
    const std::string text = result.error().to_string();
    code = PyRef::steal(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  }
  if (!code) return nullptr;
  PyErr_SetObject(PyExc_SystemExit, code.get());
  return nullptr;
}

template <class S>
PyObject* run(PyObject* helpers, PyObject* loop, S service,
              types::ServiceConfiguration configuration) {
  PyRef restore = call_helper(helpers, "sigint_guard", loop);
  if (!restore) return nullptr;
  auto operation = service_run(std::move(service), std::move(configuration));
  std::expected<Result<ServiceCompletion>, PyRef> outcome =
      run_until_complete(loop, std::move(operation));
  if (restore.get() != Py_None) {
    PyRef interrupted = PyRef::steal(PyObject_CallNoArgs(restore.get()));
    if (!interrupted) return nullptr;
    if (outcome && PyObject_IsTrue(interrupted.get())) {
      // The run has ended after Ctrl-C: the interruption is what the process ends with.
      PyErr_SetNone(PyExc_KeyboardInterrupt);
      return nullptr;
    }
  }
  if (!outcome) return give_outcome(std::unexpected(std::move(outcome).error()));
  return exit_with(std::move(*outcome));
}

}  // namespace

PyObject* declare_service(PyObject* module, PyObject* args, PyObject* kwargs) {
  const ModuleState& state = state_of_module(module);
  PyObject* a[8] = {};
  if (!parse_args(
          "declare_service", args, kwargs,
          {"client", "project", "service", "storage", "body", "privacy", "periodicity", "listen"},
          8, a)) {
    return nullptr;
  }
  std::optional<types::ClientName> client = client_name_arg(state, a[0], "client");
  if (!client) return nullptr;
  std::optional<types::ProjectName> project = project_name_arg(state, a[1], "project");
  if (!project) return nullptr;
  std::optional<types::ServiceName> service = service_name_arg(state, a[2], "service");
  if (!service) return nullptr;
  std::optional<OwnedStorageKind> storage = owned_storage_type_arg(state, a[3], "storage");
  if (!storage) return nullptr;
  PyObject* body = a[4];
  if (!PyObject_TypeCheck(a[5], state.privacy)) {
    set_conversion_error(a[5], "privacy", "Privacy");
    return nullptr;
  }
  const types::Privacy privacy = unbox<types::Privacy>(a[5]);
  std::optional<types::Periodicity> periodicity = periodicity_arg(state, a[6], "periodicity");
  if (!periodicity) return nullptr;
  std::optional<types::PortNumber> listen = port_number_arg(state, a[7], "listen");
  if (!listen) return nullptr;

  PyRef helper_functions = helpers();
  if (!helper_functions) return nullptr;
  PyRef loop = call_helper(helper_functions.get(), "event_loop", nullptr);
  if (!loop) return nullptr;
  PythonServiceCore core{&state, PyRef::borrow(body), task_locals_for(loop.get())};
  types::ServiceConfiguration configuration{
      .client = *client,
      .project = *project,
      .service = *service,
      .storage = storage->state_schema ? types::Storage::Stream : types::Storage::None,
      .privacy = privacy,
      .periodicity = std::move(*periodicity),
      .listen = *listen,
  };
  if (storage->state_schema) {
    return run(helper_functions.get(), loop.get(),
               PythonStreamService{std::move(core), std::move(storage->state_schema),
                                   std::move(storage->output_schema)},
               std::move(configuration));
  }
  return run(helper_functions.get(), loop.get(), PythonNoStorageService{std::move(core)},
             std::move(configuration));
}

const char kDeclareServiceDoc[] =
    "declare_service(client: ClientName | str, project: ClientName | str, service: ClientName | "
    "str, storage: OwnedStorageType, body, privacy: Privacy, periodicity: Periodicity, listen: "
    "PortNumber | str)\n--\n\nMain entry point for a Python service.";

}  // namespace vando::py
