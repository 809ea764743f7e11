// The binding layer's conversion-error wording for values that are not call arguments, and the
// step that turns such an error into the failure of a named argument.
#pragma once

#include <Python.h>

namespace vando::py {

// Sets TypeError "'<type of obj>' object cannot be converted to '<target>'".
void set_object_conversion_error(PyObject* obj, const char* target);

// Reports the raised exception as the failure of `argument`: a TypeError (exactly that class)
// is replaced by TypeError "argument '<argument>': <its text>" whose __cause__ is the original;
// any other exception is left as it is. REQUIRES: an exception is set.
void prefix_argument_error(const char* argument);

}  // namespace vando::py
