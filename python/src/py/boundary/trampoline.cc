/*
 * Rethrows the exception being handled to sort it by type; bad_alloc is caught first because it
 * derives from std::exception.
 */
#include "py/boundary/trampoline.h"

#include <exception>
#include <new>

namespace vando::py {

void set_error_from_current_exception() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_RuntimeError, "native code failed: %s", e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "native code failed with an unknown exception");
  }
}

}  // namespace vando::py
