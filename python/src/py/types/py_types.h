// The classes of the submodule `types`: creation, and the argument conversions that other
// classes (and declare_service) share.
//
// A conversion named `*_arg` accepts an instance of the class (its value is copied) or a str,
// which goes through the native parser; a rejected text raises VANDOPyError, any other object a
// TypeError naming `argument`. On failure they return nothing with the Python error set.
#pragma once

#include <Python.h>

#include <optional>

#include "py/boundary/module_state.h"
#include "vando/types/fully_qualified_name.h"
#include "vando/types/name.h"
#include "vando/types/periodicity.h"
#include "vando/types/port_number.h"
#include "vando/types/privacy.h"
#include "vando/types/service_configuration.h"
#include "vando/types/storage.h"

namespace vando::py {

// Each creates one class owned by `module` (class attributes included); null on failure.
PyTypeObject* create_name_type(PyObject* module);
PyTypeObject* create_client_name_type(PyObject* module);
PyTypeObject* create_project_name_type(PyObject* module);
PyTypeObject* create_service_name_type(PyObject* module);
PyTypeObject* create_fully_qualified_name_type(PyObject* module);
PyTypeObject* create_port_number_type(PyObject* module);
PyTypeObject* create_periodicity_type(PyObject* module);
PyTypeObject* create_privacy_type(PyObject* module);
PyTypeObject* create_storage_kind_type(PyObject* module);
PyTypeObject* create_service_configuration_type(PyObject* module);

std::optional<types::ClientName> client_name_arg(const ModuleState& state, PyObject* obj,
                                                 const char* argument);
std::optional<types::ProjectName> project_name_arg(const ModuleState& state, PyObject* obj,
                                                   const char* argument);
std::optional<types::ServiceName> service_name_arg(const ModuleState& state, PyObject* obj,
                                                   const char* argument);
std::optional<types::PortNumber> port_number_arg(const ModuleState& state, PyObject* obj,
                                                 const char* argument);
std::optional<types::Privacy> privacy_arg(const ModuleState& state, PyObject* obj,
                                          const char* argument);
std::optional<types::Storage> storage_arg(const ModuleState& state, PyObject* obj,
                                          const char* argument);
// Only a Periodicity instance is accepted (no text form).
std::optional<types::Periodicity> periodicity_arg(const ModuleState& state, PyObject* obj,
                                                  const char* argument);

// New instances holding copies of the values; null with a Python error on failure.
PyObject* client_name_to_py(const ModuleState& state, const types::ClientName& v);
PyObject* project_name_to_py(const ModuleState& state, const types::ProjectName& v);
PyObject* service_name_to_py(const ModuleState& state, const types::ServiceName& v);
PyObject* fully_qualified_name_to_py(const ModuleState& state, const types::FullyQualifiedName& v);
PyObject* port_number_to_py(const ModuleState& state, types::PortNumber v);
PyObject* periodicity_to_py(const ModuleState& state, const types::Periodicity& v);
PyObject* privacy_to_py(const ModuleState& state, types::Privacy v);
PyObject* storage_to_py(const ModuleState& state, types::Storage v);

}  // namespace vando::py
