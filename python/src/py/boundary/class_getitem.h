// __class_getitem__ of the classes that stand for themselves in type hints: Stream[T] means
// Stream.
#pragma once

#include <Python.h>

namespace vando::py {

// __class_getitem__($cls, _types): the class itself.
PyObject* class_getitem(PyObject* cls, PyObject* args, PyObject* kwargs);

// The method table entry of class_getitem, with its text signature.
PyMethodDef class_getitem_def();

}  // namespace vando::py
