/*
 * Runs a Python body whose storage is a stream of its own. main turns the latest Avro state into a
 * Python object, wraps the storage as an OwnedStream and starts the body, all within one
 * PythonEntry scope. It then awaits the body's completion outside that scope.
 */
#include "py/service/python_stream_service.h"

#include "py/boundary/py_error.h"
#include "py/bridge/python_entry.h"
#include "py/record/object_from_avro.h"
#include "py/record/python_schema.h"

namespace vando::py {

storage::StorageTraits<PythonStreamService::Storage>::Schemas PythonStreamService::take_schemas() {
  // The PythonSchema objects are immutable and kept alive by this service.
  return {python_schema_avro(state_schema.get()), python_schema_avro(output_schema.get())};
}

asio::awaitable<Result<service::ServiceCompletion>> PythonStreamService::main(
    types::ServiceConfiguration configuration, Storage storage,
    std::optional<avro::AvroValue> latest, service::DynPlatformContext context) && {
  // Declared outside the block so the result outlives the PythonEntry: the coroutine must not
  // suspend while holding the interpreter lock, which belongs to a thread.
  std::optional<Result<PyOperation>> started;
  {
    PythonEntry python;
    if (!python) co_return fail(bridge_closed_error());
    started.emplace([&]() -> Result<PyOperation> {
      PyRef state;
      // Without a stored state, `state` stays null and start_body receives it so.
      if (latest) {
        state = python_object_from_avro(*latest, python_schema_initialiser(state_schema.get()));
        if (!state) return std::unexpected(error_from_python());
      }
      PyRef stream = PyRef::steal(
          owned_stream_to_py(*core.state, std::move(storage), PyRef::borrow(state_schema.get()),
                             PyRef::borrow(output_schema.get()), core.locals));
      if (!stream) return std::unexpected(error_from_python());
      return detail::start_body(core, configuration, std::move(stream), std::move(state),
                                std::move(context));
    }());
  }
  if (!*started) co_return std::unexpected(std::move(*started).error());
  // `core` is moved only here, because starting the body still reads it.
  auto finish = detail::finish_body(std::move(core), std::move(**started));
  co_return co_await std::move(finish);
}

}  // namespace vando::py
