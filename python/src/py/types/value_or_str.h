// The `X | str` argument conversion shared by the classes of `types`.
#pragma once

#include <Python.h>

#include <optional>

#include "py/boundary/args.h"
#include "py/boundary/boxed.h"
#include "py/boundary/module_state.h"
#include "py/boundary/py_error.h"

namespace vando::py {

// An instance of `type` gives a copy of its value; a str is parsed by `parse` (returning a
// Result), a rejected text raising VANDOPyError; anything else is a TypeError naming `argument`
// and the class `type_name`.
template <class T, class Parse>
std::optional<T> value_or_str(const ModuleState& state, PyTypeObject* type, const char* type_name,
                              PyObject* obj, const char* argument, Parse parse) {
  if (PyObject_TypeCheck(obj, type)) return unbox<T>(obj);
  if (!PyUnicode_Check(obj)) {
    set_conversion_error(obj, argument, type_name);
    return std::nullopt;
  }
  std::optional<std::string_view> text = str_arg(obj, argument);
  if (!text) return std::nullopt;
  auto parsed = parse(*text);
  if (!parsed) {
    raise_native_error(state, parsed.error());
    return std::nullopt;
  }
  return T(std::move(*parsed));
}

}  // namespace vando::py
