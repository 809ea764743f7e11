// The classes Name, ClientName, ProjectName and ServiceName. They are unrelated classes (none
// derives from another) with the same behaviour: built from a str that must be a valid name,
// shown as the name's characters.
#include "py/boundary/args.h"
#include "py/boundary/boxed.h"
#include "py/boundary/py_error.h"
#include "py/boundary/trampoline.h"
#include "py/types/py_types.h"
#include "py/types/value_or_str.h"

namespace vando::py {
namespace {

using types::Name;

// Name(string): the str must be a valid name.
template <class T>
PyObject* name_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* argv[1];
  // The name is read from the class being built, so this one template reports argument errors as
  // ClientName(), ProjectName() and so on. `name` must stay alive through parse_args, because the
  // UTF-8 text belongs to the str object.
  PyRef name = PyRef::steal(PyType_GetName(type));
  if (!name) return nullptr;
  if (!parse_args(PyUnicode_AsUTF8(name.get()), args, kwargs, {"string"}, 1, argv)) return nullptr;
  std::optional<std::string_view> text = str_arg(argv[0], "string");
  if (!text) return nullptr;
  // All four classes are validated by the same Name rules, and only then is the result wrapped in
  // T. A string that Name refuses is therefore refused by the role classes too.
  Result<Name, types::NameError> parsed = Name::from_str(*text);
  if (!parsed) return raise_native_error(state_of(type), parsed.error());
  return box(type, T(*parsed));
}

template <class T>
PyObject* name_str(PyObject* self) {
  return to_py_str(unbox<T>(self).str());
}

// Answers by exception and not by a bool: None means valid, and an invalid string raises the same
// NameError conversion as the constructor. No Name object is created.
PyObject* validate_string(PyObject* module, PyObject* args, PyObject* kwargs) {
  PyObject* argv[1];
  if (!parse_args("validate_string", args, kwargs, {"string"}, 1, argv)) return nullptr;
  std::optional<std::string_view> text = str_arg(argv[0], "string");
  if (!text) return nullptr;
  Result<void, types::NameError> valid = Name::validate_string(*text);
  if (!valid) {
    return raise_native_error(state_of_module(module), valid.error());
  }
  Py_RETURN_NONE;
}

// Added to Name alone by create_name_type; the role classes made by create_role_type have no
// validate_string.
PyMethodDef name_methods[] = {
    {"validate_string", method<validate_string>(), METH_VARARGS | METH_KEYWORDS,
     "validate_string(string)\n--\n\nChecks if `string` is a valid [name](Name)."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot name_slots[] = {
    {Py_tp_doc,
     const_cast<char*>("Name(string)\n--\n\n"
                       "A name for a client, project or service. Must be between 1 and "
                       "[MAX_LENGTH](Name::MAX_LENGTH)\ncharacters, consisting of a-z, 0-9.")},
    {Py_tp_new, slot<name_new<Name>>()},
    {Py_tp_dealloc, slot<boxed_dealloc<Name>>()},
    {Py_tp_str, slot<name_str<Name>>()},
    {0, nullptr},
};

// Python takes the part before the last dot as `__module__`, so this class reports vando_types_py,
// unlike the role classes below.
PyType_Spec name_spec = {"vando_types_py.Name", sizeof(Boxed<Name>), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, name_slots};

// The three role names differ only in their class name and text signature.
template <class T>
PyTypeObject* create_role_type(PyObject* module, const char* qualified_name, const char* doc) {
  // Each T has its own pair of static tables, filled from the arguments of the first call for that
  // T. A later call with the same T would keep the first name and docstring, so a T must always be
  // paired with one class name.
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(doc)},
      {Py_tp_new, slot<name_new<T>>()},
      {Py_tp_dealloc, slot<boxed_dealloc<T>>()},
      {Py_tp_str, slot<name_str<T>>()},
      {0, nullptr},
  };
  static PyType_Spec spec = {qualified_name, sizeof(Boxed<T>), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
  return make_type(module, &spec);
}

}  // namespace

PyTypeObject* create_name_type(PyObject* module) {
  PyTypeObject* type = make_type(module, &name_spec);
  if (type == nullptr) return nullptr;
  // The two additions run in order, and a failure of the first skips the second. Either failure
  // releases the new type and returns null, so a half-equipped class is never handed out.
  if (add_class_attribute(type, "MAX_LENGTH", PyLong_FromSize_t(Name::MAX_LENGTH)) < 0 ||
      add_static_methods(type, name_methods) < 0) {
    Py_DECREF(type);
    return nullptr;
  }
  return type;
}

// Classes declared without a module name report the module "builtins".
PyTypeObject* create_client_name_type(PyObject* module) {
  return create_role_type<types::ClientName>(module, "builtins.ClientName",
                                             "ClientName(string)\n--\n\n");
}
PyTypeObject* create_project_name_type(PyObject* module) {
  return create_role_type<types::ProjectName>(module, "builtins.ProjectName",
                                              "ProjectName(string)\n--\n\n");
}
PyTypeObject* create_service_name_type(PyObject* module) {
  return create_role_type<types::ServiceName>(module, "builtins.ServiceName",
                                              "ServiceName(string)\n--\n\n");
}

// Unlike the ClientName constructor, which takes only a str, this passes both the class to
// recognise and the parser for text to value_or_str. An empty result tells callers such as fqn_new
// to return null at once, leaving the exception as it is.
std::optional<types::ClientName> client_name_arg(const ModuleState& state, PyObject* obj,
                                                 const char* argument) {
  return value_or_str<types::ClientName>(state, state.client_name, "ClientName", obj, argument,
                                         types::ClientName::try_from);
}
// Works as client_name_arg does, but recognises ProjectName objects; a ClientName is no
// substitute, since the classes are unrelated.
std::optional<types::ProjectName> project_name_arg(const ModuleState& state, PyObject* obj,
                                                   const char* argument) {
  return value_or_str<types::ProjectName>(state, state.project_name, "ProjectName", obj, argument,
                                          types::ProjectName::try_from);
}
// The class comes from the module state, so ServiceName must be stored there before any argument
// is converted.
std::optional<types::ServiceName> service_name_arg(const ModuleState& state, PyObject* obj,
                                                   const char* argument) {
  return value_or_str<types::ServiceName>(state, state.service_name, "ServiceName", obj, argument,
                                          types::ServiceName::try_from);
}

// Together with client_name_arg this forms the getter and setter pair of the `client` property of
// FullyQualifiedName. The same holds for the project and service functions below.
PyObject* client_name_to_py(const ModuleState& state, const types::ClientName& v) {
  return box(state.client_name, v);
}
PyObject* project_name_to_py(const ModuleState& state, const types::ProjectName& v) {
  return box(state.project_name, v);
}
PyObject* service_name_to_py(const ModuleState& state, const types::ServiceName& v) {
  return box(state.service_name, v);
}

}  // namespace vando::py
