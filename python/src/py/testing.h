// Internal test hooks of the record conversions and the storage classes, in the private
// submodule `_testing` of the native module. They let the Python tests see what no public method
// shows (the derived Avro schema), drive the conversions directly, and get a StorageProvider
// without declaring a service. Not part of the package's interface: no stubs, no stability.
//
//   _testing.schema_json(schema)             the Avro declaration of a PythonSchema, as JSON text
//   _testing.encode(schema, value)           value -> PythonRecord -> AvroValue -> Avro binary
//   _testing.decode(schema, data, writer=None)
//                                            Avro binary (written with the declaration `writer`,
//                                            else with the schema's own) -> AvroValue ->
//                                            PythonRecord (the schema's initialiser) -> object
//   _testing.storage_provider(description_json)
//                                            a StorageProvider over the provider the description
//                                            names ('{"name":"InMem","data":null}'), bound to the
//                                            running event loop
#pragma once

#include <Python.h>

#include "py/boundary/module_state.h"

namespace vando::py {

// Fills the submodule `_testing`. Returns -1 with a Python error set on failure.
int populate_testing(PyObject* module, const ModuleState& state);

}  // namespace vando::py
