// Python objects that hold one native value, and the helpers shared by the classes built on them.
//
// A Boxed<T> is an instance of a heap type holding one value: the value is built in place after
// allocation and destroyed before the memory is freed; the type is released last.
#pragma once

#include <Python.h>

#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include "py/boundary/py_ref.h"

namespace vando::py {

template <class T>
struct Boxed {
  PyObject_HEAD T value;
};

// The value held by `self`. REQUIRES: `self` is an instance of a class made for Boxed<T>.
template <class T>
T& unbox(PyObject* self) noexcept {
  return reinterpret_cast<Boxed<T>*>(self)->value;
}

// A new instance of `type` holding a copy of `value`; null with a Python error on failure.
template <class T>
PyObject* box(PyTypeObject* type, T value) {
  PyObject* obj = type->tp_alloc(type, 0);
  if (obj == nullptr) return nullptr;
  new (&reinterpret_cast<Boxed<T>*>(obj)->value) T(std::move(value));
  return obj;
}

template <class T>
void boxed_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<Boxed<T>*>(self)->value.~T();
  type->tp_free(self);
  Py_DECREF(type);
}

// The same for a garbage-collected class: untracked before the value is destroyed.
template <class T>
void boxed_gc_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  reinterpret_cast<Boxed<T>*>(self)->value.~T();
  type->tp_free(self);
  Py_DECREF(type);
}

// A str made from UTF-8 text.
inline PyObject* to_py_str(std::string_view s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// Creates a heap type from `spec` owned by `module`; the types of this library derive from
// `object` only. Returns null with a Python error set on failure.
PyTypeObject* make_type(PyObject* module, PyType_Spec* spec);

// Stores `value` (a new reference, stolen even on failure) as class attribute `name` of `type`,
// which may be immutable. Returns -1 with a Python error on failure.
int add_class_attribute(PyTypeObject* type, const char* name, PyObject* value);

// Adds each method of the null-terminated `methods` to `type` as a static method that receives
// the module owning `type` as its `self` argument (so it can reach the module state). The
// definitions must outlive the type. Returns -1 with a Python error on failure.
int add_static_methods(PyTypeObject* type, PyMethodDef* methods);

// Reads an int for comparisons: the value of an int (or an object with __index__), or nothing
// (no error set) when `obj` is not one or does not fit.
std::optional<long long> comparable_int(PyObject* obj) noexcept;

}  // namespace vando::py
