// declare_service: the module's entry point for a Python service script.
#pragma once

#include <Python.h>

namespace vando::py {

// The top-level function declare_service (METH_VARARGS | METH_KEYWORDS; its self is the
// top-level module), and its docstring with the text signature.
PyObject* declare_service(PyObject* module, PyObject* args, PyObject* kwargs);
extern const char kDeclareServiceDoc[];

}  // namespace vando::py
