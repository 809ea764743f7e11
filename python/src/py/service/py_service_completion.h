// The Python class ServiceCompletion (module service.result): the ways a service process ends
// successfully.
#pragma once

#include <Python.h>

#include "py/boundary/module_state.h"
#include "vando/service/service_completion.h"

namespace vando::py {

// Creates the class, with its class attributes Finished and FinishedForNow, owned by `module`.
PyTypeObject* create_service_completion_type(PyObject* module);

// A new instance holding `value`. REQUIRES: the interpreter lock is held.
PyObject* service_completion_to_py(const ModuleState& state, service::ServiceCompletion value);

// The value held by `obj` when it is a ServiceCompletion (or a subclass); otherwise sets the
// conversion TypeError naming `argument` and returns false.
bool service_completion_from_py(const ModuleState& state, PyObject* obj, const char* argument,
                                service::ServiceCompletion& out);

}  // namespace vando::py
