// The native side of the storage classes (py_storage_type.cc, py_storage_provider.cc,
// py_stream.cc, py_owned_stream.cc), as declare_service and PlatformContext use them.
//
// The typed streams of the Python classes hold records as Avro values: reads are converted to
// Python objects with the initialiser of the stream's PythonSchema, pushes from PythonRecords.
#pragma once

#include <Python.h>

#include <optional>

#include "py/boundary/module_state.h"
#include "py/boundary/py_ref.h"
#include "py/bridge/inbox.h"
#include "vando/avro/value.h"
#include "vando/storage/dynamic_provider.h"
#include "vando/storage/typed_stream.h"

namespace vando::py {

using PythonStream = storage::Stream<avro::AvroValue>;
using PythonOwnedStream = storage::OwnedStream<avro::AvroValue, avro::AvroValue>;

// What an OwnedStorageType declares: no storage (both null), or a stream with these two
// PythonSchema objects.
struct OwnedStorageKind {
  PyRef state_schema;
  PyRef output_schema;
};

// The declaration held by `obj` when it is an OwnedStorageType; otherwise sets the conversion
// TypeError naming `argument` and returns nothing. REQUIRES: the interpreter lock is held.
std::optional<OwnedStorageKind> owned_storage_type_arg(const ModuleState& state, PyObject* obj,
                                                       const char* argument);

// A new StorageProvider over `provider`, whose awaitables run with `locals`.
// REQUIRES: the interpreter lock is held. Null with a Python error on failure.
PyObject* storage_provider_to_py(const ModuleState& state, storage::DynamicStorageProvider provider,
                                 SharedTaskLocals locals);

// A new Stream over `stream`, converting what it reads with the PythonSchema `schema`.
// REQUIRES: the interpreter lock is held. Null with a Python error on failure.
PyObject* stream_to_py(const ModuleState& state, PythonStream stream, PyRef schema,
                       SharedTaskLocals locals);

// A new OwnedStream over `stream`, converting with the two PythonSchema objects.
// REQUIRES: the interpreter lock is held. Null with a Python error on failure.
PyObject* owned_stream_to_py(const ModuleState& state, PythonOwnedStream stream, PyRef state_schema,
                             PyRef output_schema, SharedTaskLocals locals);

}  // namespace vando::py
