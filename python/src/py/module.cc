// The native module vando_declare_service_py: its state, its tree of submodules and the
// initialisation entry points (the package's own and one per submodule).
//
// Tree (each submodule populated completely before the next is made):
//   error                   VANDOPyError
//   service                 PlatformContext, result
//   service.result          ServiceCompletion
//   storage                 impls, record, StorageProvider, StorageType, OwnedStorageType
//   storage.impls           stream
//   storage.impls.stream    Stream, OwnedStream
//   storage.record          PythonSchema
//   types                   FullyQualifiedName, Name, ClientName, ProjectName, ServiceName,
//                           Periodicity, PortNumber, Privacy, ServiceConfiguration, Storage
//   _testing                internal test hooks (testing.h)
#include <Python.h>

#include "py/boundary/add_package_submodule.h"
#include "py/boundary/module_state.h"
#include "py/boundary/py_error.h"
#include "py/boundary/py_ref.h"
#include "py/boundary/trampoline.h"
#include "py/bridge/python_future.h"
#include "py/record/python_schema.h"
#include "py/service/declare_service.h"
#include "py/service/py_platform_context.h"
#include "py/service/py_service_completion.h"
#include "py/storage/storage_classes.h"
#include "py/testing.h"
#include "py/types/py_types.h"

#if defined(__GNUC__)
// C linkage keeps each PyInit_ name unmangled, because the import system looks the entry point up
// by that exact text; default visibility keeps it exported when the library is built with hidden
// symbols.
#define VANDO_EXPORT extern "C" __attribute__((visibility("default")))
#else
#define VANDO_EXPORT extern "C"
#endif

namespace vando::py {

// Finds the state through the module a class was created with. `type` must be the class that was
// created with the module: a subclass written in Python has no module of its own, and
// PyType_GetModule then gives null, which is not tested here.
ModuleState& state_of(PyTypeObject* type) noexcept {
  PyObject* module = PyType_GetModule(type);
  return *static_cast<ModuleState*>(PyModule_GetState(module));
}

namespace {

// REQUIRES: the state exists, which holds from the module's execution on, so the exec functions
// may use it. The traverse and clear hooks can't assume that and test the pointer themselves.
ModuleState& module_state(PyObject* module) {
  return *static_cast<ModuleState*>(PyModule_GetState(module));
}

// Every class pointer of ModuleState.
// clang-format off
#define VANDO_STATE_FIELDS(X) \
  X(vando_py_error) \
  X(service_completion) \
  X(name) \
  X(client_name) \
  X(project_name) \
  X(service_name) \
  X(fully_qualified_name) \
  X(port_number) \
  X(periodicity) \
  X(privacy) \
  X(storage) \
  X(service_configuration) \
  X(python_schema) \
  X(python_future) \
  X(ready_outcome) \
  X(platform_context) \
  X(storage_type) \
  X(owned_storage_type) \
  X(storage_provider) \
  X(stream) \
  X(owned_stream)
// clang-format on

int state_traverse(PyObject* module, visitproc visit, void* arg) {
  ModuleState* s = static_cast<ModuleState*>(PyModule_GetState(module));
  if (s == nullptr) return 0;
// Py_VISIT uses the parameters `visit` and `arg` by name and returns from this function on a
// non-zero result. The collector can break a cycle through a class only if the reference held here
// is reported, so a new ModuleState class pointer must join VANDO_STATE_FIELDS.
#define VANDO_VISIT(field) Py_VISIT(s->field);
  VANDO_STATE_FIELDS(VANDO_VISIT)
#undef VANDO_VISIT
  return 0;
}

int state_clear(PyObject* module) {
  ModuleState* s = static_cast<ModuleState*>(PyModule_GetState(module));
  if (s == nullptr) return 0;
// Py_CLEAR nulls the field before dropping the reference and skips null. Clearing twice is
// therefore harmless, as is clearing a state whose initialisation stopped halfway.
#define VANDO_CLEAR(field) Py_CLEAR(s->field);
  VANDO_STATE_FIELDS(VANDO_CLEAR)
#undef VANDO_CLEAR
  return 0;
}

// Freeing a module does not run its clear hook first, so the references are dropped here; after an
// earlier state_clear this finds only nulls.
void state_free(void* module) { state_clear(static_cast<PyObject*>(module)); }

// Adds the class `type` (borrowed) to `module` under its own name.
int add_class(PyObject* module, PyTypeObject* type) { return PyModule_AddType(module, type); }

// The error class is held as a PyObject*, unlike the others, so it is added under an explicit
// name. The module takes its own reference and the state keeps its one.
int populate_error(PyObject* m, const ModuleState& s) {
  return PyModule_AddObjectRef(m, "VANDOPyError", s.vando_py_error);
}

int populate_result(PyObject* m, const ModuleState& s) {
  return add_class(m, s.service_completion);
}

// The flag is false for submodules nested in another submodule, as here, and true for those
// exec_top_level adds directly to the package.
int populate_service(PyObject* m, const ModuleState& s) {
  if (add_class(m, s.platform_context) < 0) return -1;
  return add_package_submodule(m, "result", false, populate_result, s);
}

int populate_stream(PyObject* m, const ModuleState& s) {
  if (add_class(m, s.stream) < 0) return -1;
  return add_class(m, s.owned_stream);
}

int populate_impls(PyObject* m, const ModuleState& s) {
  return add_package_submodule(m, "stream", false, populate_stream, s);
}

int populate_record(PyObject* m, const ModuleState& s) { return add_class(m, s.python_schema); }

// Like the other populate functions, this serves both the package tree and a stand-alone module,
// so either way `impls` and `record` are made beneath it. The first failure returns -1 with the
// Python error left set.
int populate_storage(PyObject* m, const ModuleState& s) {
  if (add_package_submodule(m, "impls", false, populate_impls, s) < 0) return -1;
  if (add_package_submodule(m, "record", false, populate_record, s) < 0) return -1;
  for (PyTypeObject* type : {s.storage_provider, s.storage_type, s.owned_storage_type}) {
    if (add_class(m, type) < 0) return -1;
  }
  return 0;
}

int populate_types(PyObject* m, const ModuleState& s) {
  for (PyTypeObject* type :
       {s.fully_qualified_name, s.name, s.client_name, s.project_name, s.service_name,
        s.periodicity, s.port_number, s.privacy, s.service_configuration, s.storage}) {
    if (add_class(m, type) < 0) return -1;
  }
  return 0;
}

// The package's module: state, then the four top-level submodules in order.
int exec_top_level(PyObject* module) {
  // This must come first: the populate functions read the class pointers from the state without
  // testing them for null.
  if (init_module_state(module) < 0) return -1;
  const ModuleState& s = module_state(module);
  // Every submodule below gets the same state, so its classes are the package's own objects and
  // not copies.
  if (add_package_submodule(module, "error", true, populate_error, s) < 0) return -1;
  if (add_package_submodule(module, "service", true, populate_service, s) < 0) return -1;
  if (add_package_submodule(module, "storage", true, populate_storage, s) < 0) return -1;
  if (add_package_submodule(module, "types", true, populate_types, s) < 0) return -1;
  if (add_package_submodule(module, "_testing", true, populate_testing, s) < 0) return -1;
  return 0;
}

// A stand-alone submodule: its own copy of the classes, populated like its runtime twin.
template <PopulateFn Populate>
int exec_stand_alone(PyObject* module) {
  // The classes made here are distinct from the package's, even under equal names: an instance of
  // one is not an instance of the other.
  if (init_module_state(module) < 0) return -1;
  return Populate(module, module_state(module));
}

template <auto Exec>
PyModuleDef_Slot* slots_for() {
  // Each Exec has its own static table, which outlives the call because the module definition
  // keeps only a pointer to it. It is built on the first call, so the definitions below can use it
  // during start-up.
  static PyModuleDef_Slot slots[] = {
      {Py_mod_exec, slot<Exec>()},
      {0, nullptr},
  };
  return slots;
}

// A non-negative state size is what multi-phase initialisation requires, and it gives each module
// object a separate ModuleState. The name here is informative only, since the created module is
// named from its import spec. A null `doc` means no docstring, and null `methods` means no
// functions.
PyModuleDef make_def(const char* name, const char* doc, PyModuleDef_Slot* slots,
                     PyMethodDef* methods = nullptr) {
  return PyModuleDef{PyModuleDef_HEAD_INIT,
                     name,
                     doc,
                     sizeof(ModuleState),
                     methods,
                     slots,
                     trampoline<state_traverse>,
                     trampoline<state_clear>,
                     trampoline<state_free>};
}

// Built here, before top_level_def below: a table copied from another file at start-up could be
// copied before that file's own initialisation.
PyMethodDef top_level_methods[] = {{"declare_service", method<declare_service>(),
                                    METH_VARARGS | METH_KEYWORDS, kDeclareServiceDoc},
                                   {nullptr, nullptr, 0, nullptr}};

// The definitions are not const and have static lifetime: PyModuleDef_Init writes to them, and
// modules go on pointing at them.
PyModuleDef top_level_def =
    make_def("vando_declare_service_py",
             "Natively implemented Python module for declaring and running services on the VANDO "
             "Platform.",
             slots_for<exec_top_level>(), top_level_methods);

PyModuleDef error_def =
    make_def("error_submodule", "Module for working with VANDO errors in Python.",
             slots_for<exec_stand_alone<populate_error>>());
PyModuleDef service_def =
    make_def("service_submodule", nullptr, slots_for<exec_stand_alone<populate_service>>());
PyModuleDef result_def = make_def("submodule", "Module containing the [ServiceCompletion] type.",
                                  slots_for<exec_stand_alone<populate_result>>());
PyModuleDef storage_def = make_def(
    "storage_submodule", "Implementations for storage access for services on the VANDO Platform.",
    slots_for<exec_stand_alone<populate_storage>>());
PyModuleDef impls_def =
    make_def("impls_submodule", nullptr, slots_for<exec_stand_alone<populate_impls>>());
PyModuleDef stream_def =
    make_def("stream_submodule", nullptr, slots_for<exec_stand_alone<populate_stream>>());
PyModuleDef record_def =
    make_def("record_submodule", nullptr, slots_for<exec_stand_alone<populate_record>>());
PyModuleDef types_def =
    make_def("types_submodule", "Types used by the VANDO API and the service library.",
             slots_for<exec_stand_alone<populate_types>>());

}  // namespace

// Creates every class and stores the owned references in the state. Run it once per module, since
// a second run would overwrite references without releasing them. After a failure, the classes
// already made stay in the state until state_free drops them.
int init_module_state(PyObject* module) {
  ModuleState& s = module_state(module);
  if ((s.vando_py_error = create_vando_py_error_type(module)) == nullptr) return -1;
  struct Entry {
    PyTypeObject* ModuleState::* slot;
    PyTypeObject* (*create)(PyObject*);
  };
  // Rows run from top to bottom, so a creator can find in the state only the classes above its
  // own. A new class needs a row here as well as an entry in VANDO_STATE_FIELDS; without the row
  // its pointer stays null.
  static constexpr Entry kClasses[] = {
      {&ModuleState::service_completion, create_service_completion_type},
      {&ModuleState::name, create_name_type},
      {&ModuleState::client_name, create_client_name_type},
      {&ModuleState::project_name, create_project_name_type},
      {&ModuleState::service_name, create_service_name_type},
      {&ModuleState::fully_qualified_name, create_fully_qualified_name_type},
      {&ModuleState::port_number, create_port_number_type},
      {&ModuleState::periodicity, create_periodicity_type},
      {&ModuleState::privacy, create_privacy_type},
      {&ModuleState::storage, create_storage_kind_type},
      {&ModuleState::service_configuration, create_service_configuration_type},
      {&ModuleState::python_schema, create_python_schema_type},
      {&ModuleState::python_future, create_python_future_type},
      {&ModuleState::ready_outcome, create_ready_outcome_type},
      {&ModuleState::platform_context, create_platform_context_type},
      {&ModuleState::storage_type, create_storage_type_class},
      {&ModuleState::owned_storage_type, create_owned_storage_type_class},
      {&ModuleState::storage_provider, create_storage_provider_class},
      {&ModuleState::stream, create_stream_class},
      {&ModuleState::owned_stream, create_owned_stream_class},
  };
  for (const Entry& e : kClasses) {
    // The result is stored before it is tested, so a failed creator leaves null in its field,
    // which the clear hook skips.
    if ((s.*e.slot = e.create(module)) == nullptr) return -1;
  }
  return 0;
}

}  // namespace vando::py

// Returns the definition, not a module: the import system then creates the module and runs its
// exec slot, which is where the state and classes come from.
VANDO_EXPORT PyObject* PyInit_vando_declare_service_py() {
  return PyModuleDef_Init(&vando::py::top_level_def);
}
VANDO_EXPORT PyObject* PyInit_error_submodule() { return PyModuleDef_Init(&vando::py::error_def); }
VANDO_EXPORT PyObject* PyInit_service_submodule() {
  return PyModuleDef_Init(&vando::py::service_def);
}
// The suffix must equal the last part of the name the module is imported by, so result_def is
// reached as `submodule`, not `result`.
VANDO_EXPORT PyObject* PyInit_submodule() { return PyModuleDef_Init(&vando::py::result_def); }
VANDO_EXPORT PyObject* PyInit_storage_submodule() {
  return PyModuleDef_Init(&vando::py::storage_def);
}
VANDO_EXPORT PyObject* PyInit_impls_submodule() { return PyModuleDef_Init(&vando::py::impls_def); }
VANDO_EXPORT PyObject* PyInit_stream_submodule() {
  return PyModuleDef_Init(&vando::py::stream_def);
}
VANDO_EXPORT PyObject* PyInit_record_submodule() {
  return PyModuleDef_Init(&vando::py::record_def);
}
VANDO_EXPORT PyObject* PyInit_types_submodule() { return PyModuleDef_Init(&vando::py::types_def); }
