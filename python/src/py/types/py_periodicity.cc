// The class Periodicity: continuous, or periodic (with or without GPU) on a recurrence rule set.
// It has no constructor; values come from its static methods.
#include "py/boundary/args.h"
#include "py/boundary/boxed.h"
#include "py/boundary/py_error.h"
#include "py/boundary/trampoline.h"
#include "py/types/py_types.h"

namespace vando::py {
namespace {

using types::Periodicity;
using types::RuleSet;

// Takes no input that could be invalid, so unlike the periodic constructors it has no parsing step
// to fail.
PyObject* continuous(PyObject* module, PyObject*) {
  return box(state_of_module(module).periodicity, Periodicity::continuous());
}

// Shared body of the two periodic constructors. `Make` picks the factory at compile time, and
// `function` is the Python name that argument errors show.
template <Periodicity (*Make)(RuleSet)>
PyObject* periodic(const char* function, PyObject* module, PyObject* args, PyObject* kwargs) {
  const ModuleState& state = state_of_module(module);
  PyObject* argv[1];
  if (!parse_args(function, args, kwargs, {"rules"}, 1, argv)) return nullptr;
  std::optional<std::string_view> text = str_arg(argv[0], "rules");
  if (!text) return nullptr;
  // The rule text is parsed before the factory is called, so text that does not parse raises here
  // and no Periodicity is made from it.
  auto rules = RuleSet::from_str(*text);
  if (!rules) return raise_native_error(state, rules.error());
  return box(state.periodicity, Make(std::move(*rules)));
}

// This thin wrapper exists because the method table needs a function with the plain (module, args,
// kwargs) parameters, while the template also takes a name.
PyObject* periodic_with_gpu(PyObject* module, PyObject* args, PyObject* kwargs) {
  return periodic<Periodicity::periodic_with_gpu>("periodic_with_gpu", module, args, kwargs);
}
PyObject* periodic_without_gpu(PyObject* module, PyObject* args, PyObject* kwargs) {
  return periodic<Periodicity::periodic_without_gpu>("periodic_without_gpu", module, args, kwargs);
}

PyObject* periodicity_str(PyObject* self) {
  return to_py_str(unbox<Periodicity>(self).to_string());
}

// Joined to both docstrings by literal concatenation, so the two descriptions of `rules` cannot
// drift apart. It is undefined right after the table to keep the macro local.
#define VANDO_RULES_BULLET                                                           \
  "\n\n- `rules`: A [Recurrence Rule](https://datatracker.ietf.org/doc/html/rfc5545" \
  "#section-3.8.5.3) describing when to schedule the service."

PyMethodDef methods[] = {
    {"continuous", method<continuous>(), METH_NOARGS,
     "continuous()\n--\n\nThe service should run continuously."},
    {"periodic_with_gpu", method<periodic_with_gpu>(), METH_VARARGS | METH_KEYWORDS,
     "periodic_with_gpu(rules)\n--\n\n"
     "The service requires GPU hardware support, so should run periodically." VANDO_RULES_BULLET},
    {"periodic_without_gpu", method<periodic_without_gpu>(), METH_VARARGS | METH_KEYWORDS,
     "periodic_without_gpu(rules)\n--\n\n"
     "The service should run periodically, but does not require GPU hardware "
     "support." VANDO_RULES_BULLET},
    {nullptr, nullptr, 0, nullptr},
};

#undef VANDO_RULES_BULLET

// There is deliberately no Py_tp_new entry here; the type flags below block construction from
// Python.
PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("How often a service should be scheduled for execution. GPU "
                                  "use requires that the service\nbe periodic.")},
    {Py_tp_dealloc, slot<boxed_dealloc<Periodicity>>()},
    {Py_tp_str, slot<periodicity_str>()},
    {0, nullptr},
};

// Disallowing instantiation makes Periodicity() raise TypeError. Without the flag the class would
// inherit object's constructor, which would allocate an instance without constructing the C++
// value that str() and deallocation use.
PyType_Spec spec = {
    "builtins.Periodicity", sizeof(Boxed<Periodicity>), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};

}  // namespace

PyTypeObject* create_periodicity_type(PyObject* module) {
  PyTypeObject* type = make_type(module, &spec);
  // Py_CLEAR drops the reference and sets `type` to null, so the single return below reports
  // failure for both steps with the exception still set.
  if (type != nullptr && add_static_methods(type, methods) < 0) Py_CLEAR(type);
  return type;
}

// Accepts only Periodicity objects. A rule text such as "FREQ=DAILY" is refused with a conversion
// error, as it does not say which of the two periodic kinds is meant.
std::optional<Periodicity> periodicity_arg(const ModuleState& state, PyObject* obj,
                                           const char* argument) {
  if (!PyObject_TypeCheck(obj, state.periodicity)) {
    set_conversion_error(obj, argument, "Periodicity");
    return std::nullopt;
  }
  // The optional holds a value of its own, so the result stays usable after `obj` is gone.
  return unbox<Periodicity>(obj);
}

PyObject* periodicity_to_py(const ModuleState& state, const Periodicity& v) {
  return box(state.periodicity, v);
}

}  // namespace vando::py
