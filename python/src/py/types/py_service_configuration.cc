// The class ServiceConfiguration: a whole service declaration, mutable field by field.
#include "py/boundary/args.h"
#include "py/boundary/boxed.h"
#include "py/boundary/field.h"
#include "py/boundary/py_error.h"
#include "py/boundary/trampoline.h"
#include "py/types/py_types.h"

namespace vando::py {
namespace {

using types::ServiceConfiguration;

// Does no type check here, so self must already be known to be a ServiceConfiguration.
ServiceConfiguration& value_of(PyObject* self) { return unbox<ServiceConfiguration>(self); }

// Arguments are converted in order; the first failure is raised.
PyObject* config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // One slot per name in the list below, in the same order: argv[0] is client and argv[6] is
  // listen. A new field changes the array size, the list, the 7 passed along with it and the
  // conversions.
  PyObject* argv[7];
  if (!parse_args("ServiceConfiguration", args, kwargs,
                  {"client", "project", "service", "storage", "privacy", "periodicity", "listen"},
                  7, argv)) {
    return nullptr;
  }
  // No instance exists yet, so the state is reached through the type; the getter below reaches it
  // through self.
  const ModuleState& state = state_of(type);
  // An empty optional means the Python error is already set, so returning null is enough. If
  // argv[4] is rejected, for example, periodicity and listen are never looked at.
  auto client = client_name_arg(state, argv[0], "client");
  if (!client) return nullptr;
  auto project = project_name_arg(state, argv[1], "project");
  if (!project) return nullptr;
  auto service = service_name_arg(state, argv[2], "service");
  if (!service) return nullptr;
  auto storage = storage_arg(state, argv[3], "storage");
  if (!storage) return nullptr;
  auto privacy = privacy_arg(state, argv[4], "privacy");
  if (!privacy) return nullptr;
  auto periodicity = periodicity_arg(state, argv[5], "periodicity");
  if (!periodicity) return nullptr;
  auto listen = port_number_arg(state, argv[6], "listen");
  if (!listen) return nullptr;
  // The initialisers are matched by position, so their order must follow the native struct. Each
  // optional has been tested by now, which makes the dereferences valid.
  return box(type, ServiceConfiguration{*client, *project, *service, *storage, *privacy,
                                        std::move(*periodicity), *listen});
}

PyObject* config_str(PyObject* self) { return to_py_str(value_of(self).to_string()); }

PyObject* get_fully_qualified_name(PyObject* self, void*) {
  // Asked of the native value on each read; no copy is kept on the Python side.
  return fully_qualified_name_to_py(state_of(self), value_of(self).fully_qualified_name());
}

using SC = ServiceConfiguration;

// The null setter makes fully_qualified_name read-only. Each other entry names the same conversion
// that config_new uses for that argument. The all-null entry ends the table.
PyGetSetDef getset[] = {
    {"fully_qualified_name", trampoline<get_fully_qualified_name>, nullptr,
     "Gets the [fully-qualified name](FullyQualifiedName) of the service.", nullptr},
    field<&SC::client, client_name_to_py, client_name_arg>("client"),
    field<&SC::project, project_name_to_py, project_name_arg>("project"),
    field<&SC::service, service_name_to_py, service_name_arg>("service"),
    field<&SC::storage, storage_to_py, storage_arg>("storage"),
    field<&SC::privacy, privacy_to_py, privacy_arg>("privacy"),
    field<&SC::periodicity, periodicity_to_py, periodicity_arg>("periodicity"),
    field<&SC::listen, port_number_to_py, port_number_arg>("listen"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Python takes the docstring's part before the "--" line as the call signature and shows only the
// rest as documentation.
PyType_Slot slots[] = {
    {Py_tp_doc,
     const_cast<char*>("ServiceConfiguration(client, project, service, storage, privacy, "
                       "periodicity, listen)\n--\n\n"
                       "How a service is configured to run on the VANDO Platform.")},
    {Py_tp_new, slot<config_new>()},
    {Py_tp_dealloc, slot<boxed_dealloc<ServiceConfiguration>>()},
    {Py_tp_str, slot<config_str>()},
    {Py_tp_getset, getset},
    {0, nullptr},
};

// The immutable flag protects the class's own attributes, not the fields of its instances. Without
// Py_TPFLAGS_BASETYPE, Python code cannot subclass it.
PyType_Spec spec = {"builtins.ServiceConfiguration", sizeof(Boxed<ServiceConfiguration>), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};

}  // namespace

PyTypeObject* create_service_configuration_type(PyObject* module) {
  return make_type(module, &spec);
}

}  // namespace vando::py
