// The class PortNumber: a port from 1 to 65535, or none.
#include "py/boundary/args.h"
#include "py/boundary/boxed.h"
#include "py/boundary/py_error.h"
#include "py/boundary/trampoline.h"
#include "py/types/py_types.h"
#include "py/types/value_or_str.h"

namespace vando::py {
namespace {

using types::PortNumber;

// PortNumber(value): an int from 1 to 65535; other ints raise ValueError.
PyObject* port_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* argv[1];
  if (!parse_args("PortNumber", args, kwargs, {"value"}, 1, argv)) return nullptr;
  PyObject* value = argv[0];
  // Subclasses of int pass this check, so True is taken as 1. A str is refused here; text goes
  // through from_string instead.
  if (!PyLong_Check(value)) {
    set_conversion_error(value, "value", "int");
    return nullptr;
  }
  int overflow = 0;
  // An int too large for long long, such as 2**70, returns -1 with `overflow` set but no
  // exception, so it passes the next line and is caught by the range check. A real -1 also passes
  // that line and then fails v < 1.
  long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (v == -1 && PyErr_Occurred()) return nullptr;
  if (overflow != 0 || v < 1 || v > 65535) {
    // The message is built from the original object and not from `v`, which is only -1 after an
    // overflow. PortNumber(70000) thus reports 70000, and 2**70 is shown with all its digits.
    PyRef text = PyRef::steal(PyObject_Str(value));
    if (!text) return nullptr;
    PyErr_Format(PyExc_ValueError, "expected number in [1:65535], received %U", text.get());
    return nullptr;
  }
  // The range check above guarantees that the cast to 16 bits loses nothing.
  return box(type, PortNumber::from_raw(static_cast<std::uint16_t>(v)));
}

// The way to get the portless value from Python, since the constructor refuses 0 and every other
// int outside the range.
PyObject* port_none(PyObject* module, PyObject*) {
  return box(state_of_module(module).port_number, PortNumber::none());
}

// Leaves the syntax of the text to PortNumber::from_str, which port_number_arg also uses, so both
// read a str by the same rules.
PyObject* from_string(PyObject* module, PyObject* args, PyObject* kwargs) {
  PyObject* argv[1];
  if (!parse_args("from_string", args, kwargs, {"string"}, 1, argv)) return nullptr;
  const ModuleState& state = state_of_module(module);
  std::optional<std::string_view> text = str_arg(argv[0], "string");
  if (!text) return nullptr;
  auto parsed = PortNumber::from_str(*text);
  if (!parsed) return raise_native_error(state, parsed.error());
  return box(state.port_number, *parsed);
}

PyObject* port_str(PyObject* self) { return to_py_str(unbox<PortNumber>(self).to_string()); }

// Both entries are installed as static methods, and their first parameter is a module from which
// the state can be reached, not an instance.
PyMethodDef methods[] = {
    {"none", method<port_none>(), METH_NOARGS, "none()\n--\n\n"},
    {"from_string", method<from_string>(), METH_VARARGS | METH_KEYWORDS,
     "from_string(string)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("PortNumber(value)\n--\n\n"
                                  "The port number a service should listen on.")},
    {Py_tp_new, slot<port_new>()},
    {Py_tp_dealloc, slot<boxed_dealloc<PortNumber>>()},
    {Py_tp_str, slot<port_str>()},
    {0, nullptr},
};

PyType_Spec spec = {"builtins.PortNumber", sizeof(Boxed<PortNumber>), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};

}  // namespace

PyTypeObject* create_port_number_type(PyObject* module) {
  PyTypeObject* type = make_type(module, &spec);
  // If the static methods cannot be added, the class is released and null returned, so callers
  // need only one check.
  if (type != nullptr && add_static_methods(type, methods) < 0) Py_CLEAR(type);
  return type;
}

// An empty result means the conversion failed; it is distinct from PortNumber::none(), which is a
// value like any other.
std::optional<PortNumber> port_number_arg(const ModuleState& state, PyObject* obj,
                                          const char* argument) {
  return value_or_str<PortNumber>(state, state.port_number, "PortNumber", obj, argument,
                                  PortNumber::from_str);
}

PyObject* port_number_to_py(const ModuleState& state, PortNumber v) {
  return box(state.port_number, v);
}

}  // namespace vando::py
