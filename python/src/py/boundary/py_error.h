// Errors across the Python boundary, one function per direction.
//
// Native to Python: raise_native_error() raises VANDOPyError with the error's display text as
// message and, for a concrete error, its qualified type name as error_type (None for an already
// type-erased VANDOError).
// Python to native: error_from_python() takes the raised Python exception and returns it as a
// VANDOError holding a PythonException, whose display text is the exception type's qualified
// name, ": " and str() of the exception.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>

#include "py/boundary/module_state.h"
#include "py/boundary/py_ref.h"
#include "vando/error/error.h"

namespace vando::py {

// Creates the class VANDOPyError owned by `module`; null with a Python error on failure.
PyObject* create_vando_py_error_type(PyObject* module);

// Raises VANDOPyError(message, error_type) (error_type None when `type_name` is empty) and
// returns null, for `return raise_native_error(...)` in an entry point.
PyObject* raise_native_error(const ModuleState& state, const StdError& error);
PyObject* raise_native_error(const ModuleState& state, const VANDOError& error);

// A Python exception kept as a native error. The exception object is released only with the
// interpreter lock held (see PyRef).
class PythonException final : public ErrorType<PythonException> {
 public:
  static constexpr std::string_view kTypeName = "vando_declare_service_py::error::PythonException";

  // REQUIRES: the interpreter lock is held; `exception` is an exception instance.
  explicit PythonException(PyRef exception);

  // The exception object (borrowed; lives as long as this error).
  PyObject* exception() const noexcept { return exception_.get(); }
  // Hands the exception object over, e.g. to raise it again.
  PyRef take_exception() noexcept { return std::move(exception_); }

  // "<qualified type name>: <str(exception)>", computed when the error was made.
  void display(std::string& out) const override { out.append(text_); }
  void debug(std::string& out) const override;

 private:
  PyRef exception_;
  std::string text_;
};

// Takes the raised exception object (clearing it), normalised and with its traceback; null when
// none is raised. REQUIRES: the interpreter lock is held.
PyRef take_raised_exception();
// Raises the exception object `exception` again. REQUIRES: the interpreter lock is held.
void raise_exception(PyRef exception);

// Takes the raised Python exception (clearing it) and returns it as a native error.
// REQUIRES: the interpreter lock is held and an exception is set.
VANDOError error_from_python();

}  // namespace vando::py
