// The class OwnedStorageType (submodule storage): what a service declares as its own storage, no
// storage or a stream with a state schema and an output schema (two PythonSchema objects).
// declare_service reads it through owned_storage_type_arg (storage_objects.h).
#include "py/boundary/args.h"
#include "py/boundary/boxed.h"
#include "py/boundary/class_getitem.h"
#include "py/boundary/trampoline.h"
#include "py/record/python_schema.h"
#include "py/storage/storage_classes.h"
#include "py/storage/storage_objects.h"

namespace vando::py {
namespace {

struct OwnedStorageTypeValue {
  // Both null for no storage, both PythonSchema objects for a stream.
  PyRef state_schema;
  PyRef output_schema;
};

// Static no_storage(). `module` owns the class.
PyObject* no_storage(PyObject* module, PyObject*) {
  return box(state_of_module(module).owned_storage_type, OwnedStorageTypeValue{});
}

// Static stream(state_schema, output_schema): checked in that order.
PyObject* stream(PyObject* module, PyObject* args, PyObject* kwargs) {
  PyObject* argv[2];
  if (!parse_args("stream", args, kwargs, {"state_schema", "output_schema"}, 2, argv)) {
    return nullptr;
  }
  const ModuleState& state = state_of_module(module);
  if (!is_python_schema(state, argv[0])) {
    set_conversion_error(argv[0], "state_schema", "PythonSchema");
    return nullptr;
  }
  if (!is_python_schema(state, argv[1])) {
    set_conversion_error(argv[1], "output_schema", "PythonSchema");
    return nullptr;
  }
  return box(state.owned_storage_type,
             OwnedStorageTypeValue{PyRef::borrow(argv[0]), PyRef::borrow(argv[1])});
}

int owned_storage_type_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  const OwnedStorageTypeValue& v = unbox<OwnedStorageTypeValue>(self);
  Py_VISIT(v.state_schema.get());
  Py_VISIT(v.output_schema.get());
  return 0;
}

PyMethodDef methods[] = {
    class_getitem_def(),
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef static_methods[] = {
    {"no_storage", method<no_storage>(), METH_NOARGS, "no_storage()\n--\n\n"},
    {"stream", method<stream>(), METH_VARARGS | METH_KEYWORDS,
     "stream(state_schema, output_schema)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_dealloc, slot<boxed_gc_dealloc<OwnedStorageTypeValue>>()},
    {Py_tp_traverse, slot<owned_storage_type_traverse>()},
    {Py_tp_methods, methods},
    {0, nullptr},
};

// Declared without a module name, so its __module__ is "builtins".
PyType_Spec spec = {"builtins.OwnedStorageType", sizeof(Boxed<OwnedStorageTypeValue>), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE |
                        Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_HAVE_GC,
                    slots};

}  // namespace

PyTypeObject* create_owned_storage_type_class(PyObject* module) {
  PyTypeObject* type = make_type(module, &spec);
  if (type != nullptr && add_static_methods(type, static_methods) < 0) Py_CLEAR(type);
  return type;
}

std::optional<OwnedStorageKind> owned_storage_type_arg(const ModuleState& state, PyObject* obj,
                                                       const char* argument) {
  if (!PyObject_TypeCheck(obj, state.owned_storage_type)) {
    set_conversion_error(obj, argument, "OwnedStorageType");
    return std::nullopt;
  }
  const OwnedStorageTypeValue& v = unbox<OwnedStorageTypeValue>(obj);
  return OwnedStorageKind{PyRef::borrow(v.state_schema.get()),
                          PyRef::borrow(v.output_schema.get())};
}

}  // namespace vando::py
