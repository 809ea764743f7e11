// The state of the native module: every class the module defines, reachable from any of its
// classes without globals. All module definitions of this library share this layout.
#pragma once

#include <Python.h>

namespace vando::py {

struct ModuleState {
  PyObject* vando_py_error = nullptr;  // the exception class VANDOPyError
  PyTypeObject* service_completion = nullptr;
  PyTypeObject* name = nullptr;
  PyTypeObject* client_name = nullptr;
  PyTypeObject* project_name = nullptr;
  PyTypeObject* service_name = nullptr;
  PyTypeObject* fully_qualified_name = nullptr;
  PyTypeObject* port_number = nullptr;
  PyTypeObject* periodicity = nullptr;
  PyTypeObject* privacy = nullptr;
  PyTypeObject* storage = nullptr;
  PyTypeObject* service_configuration = nullptr;
  PyTypeObject* python_schema = nullptr;
  PyTypeObject* python_future = nullptr;
  PyTypeObject* ready_outcome = nullptr;
  PyTypeObject* platform_context = nullptr;
  PyTypeObject* storage_type = nullptr;
  PyTypeObject* owned_storage_type = nullptr;
  PyTypeObject* storage_provider = nullptr;
  PyTypeObject* stream = nullptr;
  PyTypeObject* owned_stream = nullptr;
};

// The state of the module that created `type` (one of this library's classes).
ModuleState& state_of(PyTypeObject* type) noexcept;
inline ModuleState& state_of(PyObject* self) noexcept { return state_of(Py_TYPE(self)); }
// The state of one of this library's modules.
inline ModuleState& state_of_module(PyObject* module) noexcept {
  return *static_cast<ModuleState*>(PyModule_GetState(module));
}

// Creates every class into the state of `module` (the classes are not added to any module).
// Returns -1 with a Python error set on failure.
int init_module_state(PyObject* module);

}  // namespace vando::py
