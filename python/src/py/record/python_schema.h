// The Python class PythonSchema (submodule storage.record): a Python type annotation turned into
// the Avro schema its values are stored with, together with the initialiser that turns stored
// values back into Python objects.
//
// PythonSchema(schema, codec, fingerprint): `schema` an annotation (see
// python_schema_initialiser.h), `codec` "null" or "deflate", `fingerprint` a bool (whether every
// stored value starts with the Avro single-object header). The derived schema has one definition
// of each named type (later uses are references); two different definitions under one name
// raise VANDOPyError "multiply-defined schema". PythonSchema[T] is PythonSchema itself. A
// PythonSchema is immutable; it exposes nothing else to Python.
#pragma once

#include <Python.h>

#include "py/boundary/module_state.h"
#include "py/record/python_schema_initialiser.h"
#include "vando/schema/avro_schema.h"

namespace vando::py {

// Creates the class owned by `module`; null with a Python error on failure.
PyTypeObject* create_python_schema_type(PyObject* module);

// Whether `obj` is a PythonSchema (of the module whose state is `state`).
bool is_python_schema(const ModuleState& state, PyObject* obj) noexcept;

// The Avro schema (with codec and fingerprint flag) and the initialiser of a PythonSchema. Both
// live as long as `obj`. REQUIRES: is_python_schema(state, obj).
const schema::AvroSchema& python_schema_avro(PyObject* obj) noexcept;
const PythonSchemaInitialiser& python_schema_initialiser(PyObject* obj) noexcept;

}  // namespace vando::py
