/*
 * Keeps the interned names and function objects, made on first use, that spare the bridge's
 * asyncio calls repeated setup.
 */
#include "py/bridge/asyncio_calls.h"

namespace vando::py {

const MethodNames& names() {
  static const MethodNames* kept = new MethodNames;  // kept for the life of the process
  return *kept;
}

PyRef call_method(PyObject* self, PyObject* method, PyObject* arg) {
  if (method == nullptr) return {};
  PyObject* args[2] = {self, arg};
  // The count includes self: 1 without `arg`, 2 with it.
  return PyRef::steal(PyObject_VectorcallMethod(
      method, args, (arg == nullptr ? 1 : 2) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

PyObject* kept_function(PyMethodDef& def, PyObject*& kept) {
  // A failed creation leaves `kept` null, so the next call tries again.
  if (kept == nullptr) kept = PyCFunction_New(&def, nullptr);
  return kept;
}

}  // namespace vando::py
