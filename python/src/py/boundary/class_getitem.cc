/*
 * Lets a class be subscripted at run time: the one argument is parsed and then ignored, and the
 * class itself comes back as a new reference.
 */
#include "py/boundary/class_getitem.h"

#include "py/boundary/args.h"
#include "py/boundary/trampoline.h"

namespace vando::py {

PyObject* class_getitem(PyObject* cls, PyObject* args, PyObject* kwargs) {
  PyObject* argv[1];
  if (!parse_args("__class_getitem__", args, kwargs, {"_types"}, 1, argv)) return nullptr;
  return Py_NewRef(cls);
}

PyMethodDef class_getitem_def() {
  return {"__class_getitem__", method<class_getitem>(), METH_VARARGS | METH_KEYWORDS | METH_CLASS,
          "__class_getitem__($cls, _types)\n--\n\n"};
}

}  // namespace vando::py
