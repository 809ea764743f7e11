/*
 * Turns the arguments of a Python service script into a native service, runs it to its end and
 * then ends the script by raising SystemExit. declare_service converts the arguments, picks the
 * service type from the storage kind and hands both to run, which drives service_run on the
 * script's own event loop. The service itself executes on a separate thread and sends its result
 * back through a reply, so the loop stays free to run the body's coroutine. Both success and
 * failure come out as a raised exception: the call never returns a value to Python.
 */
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
#include "vando/sys/thread.h"

namespace vando::py {

namespace {

// The service thread: looks the executor up, runs the service with it, flushes standard output
// and standard error, and answers with the result.
template <class S>
void service_thread(S service, types::ServiceConfiguration configuration,
                    async::Reply<Result<service::ServiceCompletion>> reply) {
  // A missing executor becomes the result rather than an early return, so the flushes and the
  // single send below happen on success and failure alike.
  Result<service::ServiceCompletion> result = [&]() -> Result<service::ServiceCompletion> {
    auto executor = executor::get_current();
    if (!executor) return fail(std::move(executor).error());
    return (*executor)->execute(std::move(configuration),
                                service::DynService::of(std::move(service)));
  }();
  // The flushes come before the reply because the waiting side may go on to end the process as
  // soon as it has the result.
  std::fflush(stdout);
  std::fflush(stderr);
  reply.send(std::move(result));
}

// The service run operation: starts the service thread and waits for its answer without holding
// a thread of the bridge's runtime (so awaitables of the body always find one).
template <class S>
asio::awaitable<Result<service::ServiceCompletion>> service_run(
    S service, types::ServiceConfiguration configuration) {
  // Carries the service and its configuration until receive_reply passes in the reply that the
  // thread has to answer.
  struct Start {
    S service;
    types::ServiceConfiguration configuration;
    void operator()(async::Reply<Result<service::ServiceCompletion>> reply) {
      // The reply is shared between the lambda and this function: if the thread does not start,
      // the lambda has not used the reply, and the error can still be sent through it below.
      auto job = std::make_shared<std::optional<async::Reply<Result<service::ServiceCompletion>>>>(
          std::move(reply));
      Result<std::thread> thread = sys::start_thread(
          "the service thread",
          [service = std::move(service), configuration = std::move(configuration), job]() mutable {
            service_thread(std::move(service), std::move(configuration), std::move(**job));
          });
      if (thread) {
        // Nobody joins this thread; its reply is the only sign that it is done. A std::thread
        // destroyed while still joinable would terminate the process.
        thread->detach();
      } else if (*job) {
        (*job)->send(fail(std::move(thread).error()));
      }
    }
  };
  auto receive = async::receive_reply<Result<service::ServiceCompletion>>(
      Start{std::move(service), std::move(configuration)});
  std::optional<Result<service::ServiceCompletion>> result = co_await std::move(receive);
  // An empty optional means that the reply went away without a send; it becomes an ordinary error,
  // so the script still ends with a message.
  if (!result) {
    co_return fail(BasicVANDOError::from_static("the service thread ended without a result"));
  }
  co_return std::move(*result);
}

// Ends the process: SystemExit with the completion's exit code, or with the error's text.
PyObject* exit_with(Result<service::ServiceCompletion> result) {
  // Python uses an int code as the process's exit status, while for a str code it prints the text
  // to standard error and exits with status 1.
  PyRef code;
  if (result) {
    code = PyRef::steal(PyLong_FromLong(exit_code(*result)));
  } else {
    // With "replace", malformed UTF-8 in the error text turns into replacement characters; strict
    // decoding would raise UnicodeDecodeError in place of the intended SystemExit.
    const std::string text = result.error().to_string();
    code = PyRef::steal(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  }
  if (!code) return nullptr;
  PyErr_SetObject(PyExc_SystemExit, code.get());
  return nullptr;
}

// Two layers of failure are kept apart here: the outer one is a Python exception from running the
// loop, which is raised again as it is, and the inner one is the service's own result, which
// exit_with turns into SystemExit.
template <class S>
PyObject* run(PyObject* loop, S service, types::ServiceConfiguration configuration) {
  auto operation = service_run(std::move(service), std::move(configuration));
  std::expected<Result<service::ServiceCompletion>, PyRef> outcome =
      run_until_complete(loop, std::move(operation));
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
  // Arguments are converted in parameter order, and the first failure returns with its Python
  // error set, before any thread has been started.
  std::optional<types::ClientName> client = client_name_arg(state, a[0], "client");
  if (!client) return nullptr;
  std::optional<types::ProjectName> project = project_name_arg(state, a[1], "project");
  if (!project) return nullptr;
  std::optional<types::ServiceName> service = service_name_arg(state, a[2], "service");
  if (!service) return nullptr;
  std::optional<OwnedStorageKind> storage = owned_storage_type_arg(state, a[3], "storage");
  if (!storage) return nullptr;
  // The body is taken unchecked; an object that cannot be called shows up only when start_body
  // calls it, as an error of the service.
  PyObject* body = a[4];
  // The type check has to come before unbox, which reads the object's memory as a boxed Privacy.
  if (!PyObject_TypeCheck(a[5], state.privacy)) {
    set_conversion_error(a[5], "privacy", "Privacy");
    return nullptr;
  }
  const types::Privacy privacy = unbox<types::Privacy>(a[5]);
  std::optional<types::Periodicity> periodicity = periodicity_arg(state, a[6], "periodicity");
  if (!periodicity) return nullptr;
  std::optional<types::PortNumber> listen = port_number_arg(state, a[7], "listen");
  if (!listen) return nullptr;

  PyRef loop = current_event_loop();
  if (!loop) return nullptr;
  // The task locals are made for the same loop that run drives below, so the body's coroutine is
  // scheduled on a loop that is running.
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
  // The same test chose the storage field above, so configuration and service type agree: with a
  // state schema they are Storage::Stream and PythonStreamService, without one Storage::None and
  // PythonNoStorageService. The schemas are moved out only here, after the configuration has
  // looked at them.
  if (storage->state_schema) {
    return run(loop.get(),
               PythonStreamService{std::move(core), std::move(storage->state_schema),
                                   std::move(storage->output_schema)},
               std::move(configuration));
  }
  return run(loop.get(), PythonNoStorageService{std::move(core)}, std::move(configuration));
}

// The first line up to the "--" marker is what CPython exposes as __text_signature__; the rest
// becomes __doc__.
const char kDeclareServiceDoc[] =
    "declare_service(client: ClientName | str, project: ClientName | str, service: ClientName | "
    "str, storage: OwnedStorageType, body, privacy: Privacy, periodicity: Periodicity, listen: "
    "PortNumber | str)\n--\n\nMain entry point for a Python service.";

}  // namespace vando::py
