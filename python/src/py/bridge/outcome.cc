/*
 * Moves failures between Python's raised-exception state and outcome values, so an exception can
 * be held, passed on and raised again later.
 */
#include "py/bridge/outcome.h"

#include <string>

#include "py/boundary/py_error.h"
#include "vando/error/exception_error.h"

namespace vando::py {

PyOutcome take_python_error() { return std::unexpected(take_raised_exception()); }

PyObject* give_outcome(PyOutcome outcome) {
  if (outcome) return outcome->release();
  raise_exception(std::move(outcome.error()));
  return nullptr;
}

PyOutcome failed_operation_outcome(std::exception_ptr failure) {
  const std::string text = error_from_exception("native operation failed: ", failure).to_string();
  // Raised only to be taken back on the next line: this builds the exception object and leaves
  // none pending for the caller.
  PyErr_SetString(PyExc_RuntimeError, text.c_str());
  return take_python_error();
}

}  // namespace vando::py
