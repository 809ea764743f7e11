// PythonService: the Python body of a declared service as a native service. Its storage is
// NoStorage or its own stream of Python records; its main calls the body on the service thread
// and awaits the body's coroutine, which runs as an asyncio task on the event-loop thread.
#pragma once

#include <Python.h>

#include <asio/awaitable.hpp>
#include <optional>
#include <utility>

#include "py/boundary/module_state.h"
#include "py/bridge/inbox.h"
#include "py/bridge/outcome.h"
#include "vando/service/platform_context.h"
#include "vando/service/service_completion.h"
#include "vando/storage/service_storage.h"
#include "vando/types/service_configuration.h"

namespace vando::py {

// What both kinds of PythonService hold.
struct PythonServiceCore {
  const ModuleState* state;
  PyRef body;
  SharedTaskLocals locals;
};

namespace detail {

// Calls the body with (configuration, stream, state, context) and turns what it returns into a
// native operation. REQUIRES: the interpreter lock is held. Steals `stream` and `latest`.
Result<PyOperation> start_body(const PythonServiceCore& core,
                               const types::ServiceConfiguration& configuration, PyRef stream,
                               PyRef latest, service::DynPlatformContext context);
// The completion the body's coroutine ended with. REQUIRES: the interpreter lock is held.
Result<service::ServiceCompletion> completion_from(const PythonServiceCore& core,
                                                   PyOutcome outcome);
// Awaits the body's operation and converts its outcome.
asio::awaitable<Result<service::ServiceCompletion>> finish_body(PythonServiceCore core,
                                                                PyOperation body);

}  // namespace detail

struct PythonNoStorageService {
  using Storage = storage::NoStorage;
  PythonServiceCore core;

  storage::StorageTraits<Storage>::Schemas take_schemas() { return {}; }
  asio::awaitable<Result<service::ServiceCompletion>> main(
      types::ServiceConfiguration configuration, Storage, std::optional<std::monostate>,
      service::DynPlatformContext context) &&;
};

}  // namespace vando::py
