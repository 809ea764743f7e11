// The Python class PlatformContext (module service): through it a service body asks for the
// storage providers of services, its own included. Made only by the module.
#pragma once

#include <Python.h>

#include "py/boundary/module_state.h"
#include "py/bridge/inbox.h"
#include "vando/service/platform_context.h"

namespace vando::py {

PyTypeObject* create_platform_context_type(PyObject* module);

// A new PlatformContext over `context`, whose requests run with `locals`. Requests through one
// object are served one at a time. REQUIRES: the interpreter lock is held.
PyObject* platform_context_to_py(const ModuleState& state, service::DynPlatformContext context,
                                 SharedTaskLocals locals);

}  // namespace vando::py
