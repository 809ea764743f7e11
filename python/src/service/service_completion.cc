/*
 * Exposes the native ServiceCompletion values to Python as a class that Python code cannot
 * instantiate. The creation function builds the class and attaches one boxed instance per listed
 * value. The two conversions at the end read the class from the module state, so it must be stored
 * there before either is used.
 */
#include "service/service_completion.h"

#include "util/args.h"
#include "util/boxed.h"
#include "util/trampoline.h"

namespace vando::py {
namespace {

using Self = Boxed<ServiceCompletion>;

ServiceCompletion& value_of(PyObject* self) { return unbox<ServiceCompletion>(self); }

PyObject* exit_code(PyObject* self, PyObject*) {
  // This number comes from the native mapping, whereas int() gives the enumerator's own value.
  return PyLong_FromLong(vando::exit_code(value_of(self)));
}

PyObject* as_int(PyObject* self) { return PyLong_FromLong(static_cast<long>(value_of(self))); }

PyObject* repr(PyObject* self) {
  // %s reads up to a terminating NUL, so variant_name must return text that has one.
  return PyUnicode_FromFormat("ServiceCompletion.%s", variant_name(value_of(self)).data());
}

PyObject* richcompare(PyObject* self, PyObject* other, int op) {
  // Ordering is left undefined: `<` between two instances ends in a TypeError.
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  long long mine = static_cast<long long>(value_of(self));
  long long theirs;
  if (PyObject_TypeCheck(other, Py_TYPE(self))) {
    theirs = static_cast<long long>(value_of(other));
  } else if (auto i = comparable_int(other)) {
    theirs = *i;
  } else {
    Py_RETURN_NOTIMPLEMENTED;
  }
  // One expression serves both operators: for equal values, Py_EQ gives true == true, hence True,
  // and Py_NE gives true == false, hence False.
  return PyBool_FromLong((mine == theirs) == (op == Py_EQ));
}

PyMethodDef methods[] = {
    {"exit_code", method<exit_code>(), METH_NOARGS,
     "exit_code($self)\n--\n\n"
     "Gets the numerical exit-code which corresponds to the way the service completed."},
    {nullptr, nullptr, 0, nullptr},
};

// PyObject_HashNotImplemented makes instances unhashable, so they cannot be dict keys or set
// members.
PyType_Slot slots[] = {
    {Py_tp_doc,
     const_cast<char*>("The ways a VANDO service process can terminate successfully.")},
    {Py_tp_dealloc, slot<boxed_dealloc<ServiceCompletion>>()},
    {Py_tp_repr, slot<repr>()},
    {Py_tp_richcompare, slot<richcompare>()},
    {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
    {Py_nb_int, slot<as_int>()},
    {Py_tp_methods, methods},
    {0, nullptr},
};

PyType_Spec spec = {
    "vando_service_result_py.ServiceCompletion",
    sizeof(Self),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    slots,
};

}  // namespace

PyTypeObject* create_service_completion_type(PyObject* module) {
  PyTypeObject* type = make_type(module, &spec);
  if (type == nullptr) return nullptr;
  // A value left out of this list gets no class attribute.
  for (ServiceCompletion c : {ServiceCompletion::FinishedForNow, ServiceCompletion::Finished}) {
    if (add_class_attribute(type, variant_name(c).data(), box(type, c)) < 0) {
      Py_DECREF(type);
      return nullptr;
    }
  }
  return type;
}

PyObject* service_completion_to_py(const ModuleState& state, ServiceCompletion value) {
  return box(state.service_completion, value);
}

bool service_completion_from_py(const ModuleState& state, PyObject* obj, const char* argument,
                                ServiceCompletion& out) {
  // Stricter than ==: a plain int is rejected here. On failure `out` is left untouched.
  if (!PyObject_TypeCheck(obj, state.service_completion)) {
    set_conversion_error(obj, argument, "ServiceCompletion");
    return false;
  }
  out = value_of(obj);
  return true;
}

}  // namespace vando::py
