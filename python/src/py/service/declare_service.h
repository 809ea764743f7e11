// declare_service: the module's entry point for a Python service script.
#pragma once

#include <Python.h>

namespace vando::py {

// The definition of the top-level function declare_service (METH_VARARGS | METH_KEYWORDS; its
// self is the top-level module).
extern PyMethodDef declare_service_def;

}  // namespace vando::py
