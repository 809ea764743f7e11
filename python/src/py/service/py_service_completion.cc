/*
 * Exposes the native service completion to Python as an enum-like class and converts values in
 * both directions. The traits supply names, comparison rule and methods to the EnumClass template,
 * which builds the type; instances are boxes around the native value.
 */
#include "py/service/py_service_completion.h"

#include <array>
#include <string_view>

#include "py/boundary/args.h"
#include "py/boundary/boxed.h"
#include "py/boundary/enum_class.h"
#include "py/boundary/trampoline.h"

namespace vando::py {
namespace {

// Does no type check: self of a method has already been checked by CPython, and
// service_completion_from_py checks before it calls this.
service::ServiceCompletion& value_of(PyObject* self) {
  return unbox<service::ServiceCompletion>(self);
}

// The native function is called by its full name because an unqualified exit_code would find this
// wrapper first.
PyObject* exit_code(PyObject* self, PyObject*) {
  return PyLong_FromLong(vando::service::exit_code(value_of(self)));
}

struct ServiceCompletionTraits {
  using Value = service::ServiceCompletion;
  static constexpr const char* kClassName = "ServiceCompletion";
  static constexpr std::array<std::string_view, 2> kVariants = {
      variant_name(service::ServiceCompletion::FinishedForNow),
      variant_name(service::ServiceCompletion::Finished)};
  // Anything with __index__ compares, like an int.
  static constexpr auto kIntRule = enum_class::IntRule::Index;
  static inline PyMethodDef methods[] = {
      {"exit_code", method<exit_code>(), METH_NOARGS,
       "exit_code($self)\n--\n\n"
       "Gets the numerical exit-code which corresponds to the way the service completed."},
      {nullptr, nullptr, 0, nullptr},
  };
};

using ServiceCompletionClass = enum_class::EnumClass<ServiceCompletionTraits>;

}  // namespace

PyTypeObject* create_service_completion_type(PyObject* module) {
  return ServiceCompletionClass::create(
      module, "vando_service_result_py.ServiceCompletion",
      "The ways a VANDO service process can terminate successfully.");
}

PyObject* service_completion_to_py(const ModuleState& state, service::ServiceCompletion value) {
  return box(state.service_completion, value);
}

// On failure `out` is left untouched, so a caller may read it only after true.
bool service_completion_from_py(const ModuleState& state, PyObject* obj, const char* argument,
                                service::ServiceCompletion& out) {
  if (!PyObject_TypeCheck(obj, state.service_completion)) {
    set_conversion_error(obj, argument, "ServiceCompletion");
    return false;
  }
  out = value_of(obj);
  return true;
}

}  // namespace vando::py
