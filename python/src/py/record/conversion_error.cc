#include "py/record/conversion_error.h"

#include "py/boundary/py_error.h"
#include "py/boundary/py_ref.h"

namespace vando::py {

void set_object_conversion_error(PyObject* obj, const char* target) {
  PyRef type_name = PyRef::steal(PyType_GetName(Py_TYPE(obj)));
  if (!type_name) return;
  PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to '%s'", type_name.get(), target);
}

void prefix_argument_error(const char* argument) {
  // Only TypeError itself is reworded; its subclasses and other exceptions pass unchanged.
  if (PyErr_Occurred() != PyExc_TypeError) return;
  PyRef exc = take_raised_exception();
  if (!exc) return;
  PyRef prefixed = PyRef::steal(PyUnicode_FromFormat("argument '%s': %S", argument, exc.get()));
  if (!prefixed) return;  // the failure to build the text is the raised exception now
  PyRef replacement = PyRef::steal(PyObject_CallOneArg(PyExc_TypeError, prefixed.get()));
  if (!replacement) return;
  PyException_SetCause(replacement.get(), exc.release());  // steals the cause
  PyErr_SetObject(PyExc_TypeError, replacement.get());
}

}  // namespace vando::py
