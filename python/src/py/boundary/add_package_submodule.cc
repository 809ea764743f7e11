/*
 * Derives a child module's dotted name from its parent's __name__, fills the new module, then
 * publishes it on the parent and in sys.modules. A step that fails returns at once with the Python
 * error still set, while the PyRef locals drop their references.
 */
#include "py/boundary/add_package_submodule.h"

#include <string>
#include <string_view>

#include "py/boundary/py_ref.h"

namespace vando::py {

namespace {
constexpr std::string_view kPackagePrefix = "vando_declare_service_py.";
}  // namespace

int add_package_submodule(PyObject* parent, const char* name, bool strip, PopulateFn populate,
                          const ModuleState& state) {
  PyRef parent_name = PyRef::steal(PyObject_GetAttrString(parent, "__name__"));
  if (!parent_name) return -1;
  if (!PyUnicode_Check(parent_name.get())) {
    PyErr_SetString(PyExc_TypeError, "module __name__ is not a str");
    return -1;
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(parent_name.get(), &size);
  if (text == nullptr) return -1;
  // Borrows the text cached in parent_name, which must therefore live until full_name has copied
  // it.
  std::string_view base(text, static_cast<std::size_t>(size));
  if (strip) {
    if (!base.starts_with(kPackagePrefix)) {
      PyErr_SetString(PyExc_ImportError, "STRIP only used at top level");
      return -1;
    }
    // For name "x", the parent "vando_declare_service_py.vando_declare_service_py" leads to
    // "vando_declare_service_py.x".
    base.remove_prefix(kPackagePrefix.size());
  }
  std::string full_name(base);
  full_name.push_back('.');
  full_name.append(name);

  PyRef child = PyRef::steal(PyModule_New(full_name.c_str()));
  if (!child) return -1;
  // Filling comes before publishing, so when populate fails this function has not yet attached the
  // child to parent.
  if (populate(child.get(), state) < 0) return -1;
  if (PyModule_AddObjectRef(parent, name, child.get()) < 0) return -1;
  PyRef sys = PyRef::steal(PyImport_ImportModule("sys"));
  if (!sys) return -1;
  PyRef modules = PyRef::steal(PyObject_GetAttrString(sys.get(), "modules"));
  if (!modules) return -1;
  PyRef key = PyRef::steal(PyUnicode_FromString(full_name.c_str()));
  if (!key) return -1;
  return PyObject_SetItem(modules.get(), key.get(), child.get());
}

}  // namespace vando::py
