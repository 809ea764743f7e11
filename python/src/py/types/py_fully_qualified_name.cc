// The class FullyQualifiedName: three names, each replaceable through its property.
#include "py/boundary/args.h"
#include "py/boundary/boxed.h"
#include "py/boundary/py_error.h"
#include "py/boundary/trampoline.h"
#include "py/types/py_types.h"

namespace vando::py {
namespace {

using types::FullyQualifiedName;

FullyQualifiedName& value_of(PyObject* self) { return unbox<FullyQualifiedName>(self); }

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

PyObject* get_client(PyObject* self, void*) {
  return client_name_to_py(state_of(self), value_of(self).client);
}
PyObject* get_project(PyObject* self, void*) {
  return project_name_to_py(state_of(self), value_of(self).project);
}
PyObject* get_service(PyObject* self, void*) {
  return service_name_to_py(state_of(self), value_of(self).service);
}

// Setters convert first and assign only on success, so a failed set changes nothing.
int set_client(PyObject* self, PyObject* value, void*) {
  if (value == nullptr) return refuse_delete();
  auto v = client_name_arg(state_of(self), value, "client");
  if (!v) return -1;
  value_of(self).client = *v;
  return 0;
}
int set_project(PyObject* self, PyObject* value, void*) {
  if (value == nullptr) return refuse_delete();
  auto v = project_name_arg(state_of(self), value, "project");
  if (!v) return -1;
  value_of(self).project = *v;
  return 0;
}
int set_service(PyObject* self, PyObject* value, void*) {
  if (value == nullptr) return refuse_delete();
  auto v = service_name_arg(state_of(self), value, "service");
  if (!v) return -1;
  value_of(self).service = *v;
  return 0;
}

PyGetSetDef getset[] = {
    {"client", trampoline<get_client>, trampoline<set_client>, nullptr, nullptr},
    {"project", trampoline<get_project>, trampoline<set_project>, nullptr, nullptr},
    {"service", trampoline<get_service>, trampoline<set_service>, nullptr, nullptr},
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

PyType_Spec spec = {"builtins.FullyQualifiedName", sizeof(Boxed<FullyQualifiedName>), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};

}  // namespace

PyTypeObject* create_fully_qualified_name_type(PyObject* module) {
  return make_type(module, &spec);
}

PyObject* fully_qualified_name_to_py(const ModuleState& state, const types::FullyQualifiedName& v) {
  return box(state.fully_qualified_name, v);
}

}  // namespace vando::py
