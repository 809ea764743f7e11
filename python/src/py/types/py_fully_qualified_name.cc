// The class FullyQualifiedName: three names, each replaceable through its property.
#include "py/boundary/args.h"
#include "py/boundary/boxed.h"
#include "py/boundary/field.h"
#include "py/boundary/py_error.h"
#include "py/boundary/trampoline.h"
#include "py/types/py_types.h"

namespace vando::py {
namespace {

using types::FullyQualifiedName;

// Gives a reference to the value inside the Python object, so str() reflects the names as they are
// at the time of the call.
FullyQualifiedName& value_of(PyObject* self) { return unbox<FullyQualifiedName>(self); }

// Converts the arguments in the order client, project, service and stops at the first bad one,
// with the exception that its conversion helper set. With a bad project and a bad service, only
// the project is reported.
PyObject* fqn_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* argv[3];
  if (!parse_args("FullyQualifiedName", args, kwargs, {"client", "project", "service"}, 3, argv)) {
    return nullptr;
  }
  const ModuleState& state = state_of(type);
  auto client = client_name_arg(state, argv[0], "client");
  if (!client) return nullptr;
  auto project = project_name_arg(state, argv[1], "project");
  if (!project) return nullptr;
  auto service = service_name_arg(state, argv[2], "service");
  if (!service) return nullptr;
  return box(type, FullyQualifiedName{*client, *project, *service});
}

PyObject* fqn_str(PyObject* self) { return to_py_str(value_of(self).to_string()); }

using FQN = FullyQualifiedName;

// Each row pairs a member with its conversion to Python and back. The conversions from Python are
// the ones fqn_new uses, so assigning a property and calling the constructor go through the same
// checks.
PyGetSetDef getset[] = {
    field<&FQN::client, client_name_to_py, client_name_arg>("client"),
    field<&FQN::project, project_name_to_py, project_name_arg>("project"),
    field<&FQN::service, service_name_to_py, service_name_arg>("service"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc,
     const_cast<char*>("FullyQualifiedName(client, project, service)\n--\n\n"
                       "The fully-qualified name of a service, `client-project-service`.")},
    {Py_tp_new, slot<fqn_new>()},
    {Py_tp_dealloc, slot<boxed_dealloc<FullyQualifiedName>>()},
    {Py_tp_str, slot<fqn_str>()},
    {Py_tp_getset, getset},
    {0, nullptr},
};

// The basic size must be that of the Boxed type that box and boxed_dealloc work with. The
// immutable flag concerns attributes of the class itself; the properties of an instance can still
// be assigned. Without Py_TPFLAGS_BASETYPE, Python code cannot derive from the class.
PyType_Spec spec = {"builtins.FullyQualifiedName", sizeof(Boxed<FullyQualifiedName>), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};

}  // namespace

PyTypeObject* create_fully_qualified_name_type(PyObject* module) {
  return make_type(module, &spec);
}

// Takes the class from the module state, so the type must have been created and stored there
// before the first call.
PyObject* fully_qualified_name_to_py(const ModuleState& state, const types::FullyQualifiedName& v) {
  return box(state.fully_qualified_name, v);
}

}  // namespace vando::py
