#include "py/record/python_schema.h"

#include <optional>
#include <string_view>
#include <utility>

#include "py/boundary/args.h"
#include "py/boundary/boxed.h"
#include "py/boundary/py_error.h"
#include "py/boundary/trampoline.h"
#include "py/record/conversion_error.h"
#include "vando/avro/codec.h"
#include "vando/avro/deduplicate.h"

namespace vando::py {
namespace {

struct PythonSchemaValue {
  schema::AvroSchema schema;
  PythonSchemaInitialiser initialiser;
};

// PythonSchema(schema, codec, fingerprint). The arguments are converted in order; then the
// schema is derived and de-duplicated, and only then is the codec name checked.
PyObject* schema_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* argv[3];
  if (!parse_args("PythonSchema", args, kwargs, {"schema", "codec", "fingerprint"}, 3, argv)) {
    return nullptr;
  }
  std::optional<PythonSchemaInitialiser> initialiser = extract_initialiser(argv[0]);
  if (!initialiser) {
    prefix_argument_error("schema");
    return nullptr;
  }
  std::optional<std::string_view> codec_name = str_arg(argv[1], "codec");
  if (!codec_name) return nullptr;
  if (!PyBool_Check(argv[2])) {
    set_conversion_error(argv[2], "fingerprint", "bool");
    return nullptr;
  }
  Result<avro::Schema> schema = avro::deduplicate(avro_schema_of(*initialiser));
  if (!schema) return raise_native_error(state_of(type), schema.error().get());
  std::optional<avro::Codec> codec = avro::codec_from_name(*codec_name);
  if (!codec) {
    PyErr_Format(PyExc_ValueError, "'%U' is not a recognised codec", argv[1]);
    return nullptr;
  }
  return box(type,
             PythonSchemaValue{schema::AvroSchema(std::move(*schema), *codec, argv[2] == Py_True),
                               std::move(*initialiser)});
}

// PythonSchema[T] means PythonSchema, so that it can be written in type hints.
PyObject* class_getitem(PyObject* cls, PyObject*) { return Py_NewRef(cls); }

// The dataclasses held by the initialiser can lead back to this object (a schema kept as a
// class attribute of its own dataclass); the collector sees them here and breaks such a cycle
// by clearing the class.
int schema_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  return unbox<PythonSchemaValue>(self).initialiser.traverse(visit, arg);
}

PyMethodDef methods[] = {
    {"__class_getitem__", method<class_getitem>(), METH_O | METH_CLASS,
     "__class_getitem__($cls, _types, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("PythonSchema(schema, codec, fingerprint)\n--\n\n")},
    {Py_tp_new, slot<schema_new>()},
    {Py_tp_dealloc, slot<boxed_gc_dealloc<PythonSchemaValue>>()},
    {Py_tp_traverse, slot<schema_traverse>()},
    {Py_tp_methods, methods},
    {0, nullptr},
};

// Declared without a module name, so its __module__ is "builtins".
PyType_Spec spec = {
    "builtins.PythonSchema",
    sizeof(Boxed<PythonSchemaValue>),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC,
    slots,
};

}  // namespace

PyTypeObject* create_python_schema_type(PyObject* module) { return make_type(module, &spec); }

bool is_python_schema(const ModuleState& state, PyObject* obj) noexcept {
  return PyObject_TypeCheck(obj, state.python_schema);
}

const schema::AvroSchema& python_schema_avro(PyObject* obj) noexcept {
  return unbox<PythonSchemaValue>(obj).schema;
}

const PythonSchemaInitialiser& python_schema_initialiser(PyObject* obj) noexcept {
  return unbox<PythonSchemaValue>(obj).initialiser;
}

}  // namespace vando::py
