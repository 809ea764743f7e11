#include "py/boundary/boxed.h"

#include <cstring>

namespace vando::py {

PyTypeObject* make_type(PyObject* module, PyType_Spec* spec) {
  auto* type = reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, spec, nullptr));
  if (type == nullptr) return nullptr;
  // The interpreter's own messages ("cannot create 'X' instances", "unhashable type: 'X'") name
  // the class as they do for classes written in Python: without the module part of the spec name
  // (which is kept in __module__; "builtins" for classes declared without a module name).
  if (const char* dot = std::strrchr(spec->name, '.')) type->tp_name = dot + 1;
  // A class documented only by its text signature has no docstring.
  PyObject* doc = PyDict_GetItemString(type->tp_dict, "__doc__");
  if (doc != nullptr && PyUnicode_Check(doc) && PyUnicode_GetLength(doc) == 0) {
    if (PyDict_SetItemString(type->tp_dict, "__doc__", Py_None) < 0) {
      Py_DECREF(type);
      return nullptr;
    }
    PyType_Modified(type);
  }
  return type;
}

int add_class_attribute(PyTypeObject* type, const char* name, PyObject* value) {
  PyRef owned = PyRef::steal(value);
  if (!owned) return -1;
  // The type's own dictionary is written directly: immutable types refuse setattr.
  if (PyDict_SetItemString(type->tp_dict, name, owned.get()) < 0) return -1;
  PyType_Modified(type);
  return 0;
}

int add_static_methods(PyTypeObject* type, PyMethodDef* methods) {
  for (PyMethodDef* def = methods; def->ml_name != nullptr; ++def) {
    PyObject* module = PyType_GetModule(type);
    if (module == nullptr) return -1;
    PyRef function = PyRef::steal(PyCFunction_NewEx(def, module, nullptr));
    if (!function) return -1;
    if (add_class_attribute(type, def->ml_name, PyStaticMethod_New(function.get())) < 0) {
      return -1;
    }
  }
  return 0;
}

std::optional<long long> comparable_int(PyObject* obj) noexcept {
  if (!PyIndex_Check(obj)) return std::nullopt;
  PyRef index = PyRef::steal(PyNumber_Index(obj));
  if (!index) {
    PyErr_Clear();
    return std::nullopt;
  }
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    return std::nullopt;
  }
  return v;
}

}  // namespace vando::py
