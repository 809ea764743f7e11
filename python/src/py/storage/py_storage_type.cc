// The class StorageType (submodule storage): what another service stores, as Python code declares
// it for type hints and declarations: no storage, or a stream whose outputs follow one
// PythonSchema. No operation of the module takes it.
#include "py/boundary/args.h"
#include "py/boundary/boxed.h"
#include "py/boundary/class_getitem.h"
#include "py/boundary/trampoline.h"
#include "py/record/python_schema.h"
#include "py/storage/storage_classes.h"

namespace vando::py {
namespace {

struct StorageTypeValue {
  PyRef output_schema;  // a PythonSchema; null for no storage
};

// Static no_storage(). `module` owns the class.
PyObject* no_storage(PyObject* module, PyObject*) {
  return box(state_of_module(module).storage_type, StorageTypeValue{});
}

// Static stream(output_schema).
PyObject* stream(PyObject* module, PyObject* args, PyObject* kwargs) {
  PyObject* argv[1];
  if (!parse_args("stream", args, kwargs, {"output_schema"}, 1, argv)) return nullptr;
  const ModuleState& state = state_of_module(module);
  if (!is_python_schema(state, argv[0])) {
    set_conversion_error(argv[0], "output_schema", "PythonSchema");
    return nullptr;
  }
  return box(state.storage_type, StorageTypeValue{PyRef::borrow(argv[0])});
}

int storage_type_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(unbox<StorageTypeValue>(self).output_schema.get());
  return 0;
}

PyMethodDef methods[] = {
    class_getitem_def(),
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef static_methods[] = {
    {"no_storage", method<no_storage>(), METH_NOARGS, "no_storage()\n--\n\n"},
    {"stream", method<stream>(), METH_VARARGS | METH_KEYWORDS, "stream(output_schema)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_dealloc, slot<boxed_gc_dealloc<StorageTypeValue>>()},
    {Py_tp_traverse, slot<storage_type_traverse>()},
    {Py_tp_methods, methods},
    {0, nullptr},
};

// Declared without a module name, so its __module__ is "builtins".
PyType_Spec spec = {"builtins.StorageType", sizeof(Boxed<StorageTypeValue>), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE |
                        Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_HAVE_GC,
                    slots};

}  // namespace

PyTypeObject* create_storage_type_class(PyObject* module) {
  PyTypeObject* type = make_type(module, &spec);
  if (type != nullptr && add_static_methods(type, static_methods) < 0) Py_CLEAR(type);
  return type;
}

}  // namespace vando::py
