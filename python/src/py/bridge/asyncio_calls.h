// The bridge's own calls into asyncio: the method names it calls for every outcome, interned
// once, a vectorcall of one of them, and function objects made once for the life of the process.
// Internal to bridge/. REQUIRES for everything: the interpreter lock is held.
#pragma once

#include <Python.h>

#include "py/boundary/py_ref.h"

namespace vando::py {

// The names of the asyncio methods the bridge calls for every outcome, interned once (null when
// the interpreter could not make one: a call then fails as if the method were missing).
// REQUIRES: the interpreter lock is held.
struct MethodNames {
  PyObject* done = PyUnicode_InternFromString("done");
  PyObject* cancelled = PyUnicode_InternFromString("cancelled");
  PyObject* set_result = PyUnicode_InternFromString("set_result");
  PyObject* set_exception = PyUnicode_InternFromString("set_exception");
  PyObject* create_future = PyUnicode_InternFromString("create_future");
  PyObject* add_done_callback = PyUnicode_InternFromString("add_done_callback");
  PyObject* remove_done_callback = PyUnicode_InternFromString("remove_done_callback");
  PyObject* call_soon = PyUnicode_InternFromString("call_soon");
  PyObject* call_soon_threadsafe = PyUnicode_InternFromString("call_soon_threadsafe");
};
const MethodNames& names();

// `method`(self, arg) or `method`(self); null with a Python error.
PyRef call_method(PyObject* self, PyObject* method, PyObject* arg = nullptr);

// The function object of `def`, made once and kept for the life of the process in `kept` (every
// outcome passes through one of these).
PyObject* kept_function(PyMethodDef& def, PyObject*& kept);

}  // namespace vando::py
