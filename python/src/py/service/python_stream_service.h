// PythonStreamService: a Python body whose storage is its own stream of Python values (see
// python_service.h).
#pragma once

#include "py/service/python_service.h"
#include "py/storage/storage_objects.h"

namespace vando::py {

struct PythonStreamService {
  using Storage = PythonOwnedStream;
  PythonServiceCore core;
  PyRef state_schema;   // PythonSchema
  PyRef output_schema;  // PythonSchema

  // Copies of the two Avro schemas.
  storage::StorageTraits<Storage>::Schemas take_schemas();
  // The body gets a Python OwnedStream over `storage` and the latest state as a Python value.
  asio::awaitable<Result<service::ServiceCompletion>> main(
      types::ServiceConfiguration configuration, Storage storage,
      std::optional<avro::AvroValue> latest, service::DynPlatformContext context) &&;
};

}  // namespace vando::py
