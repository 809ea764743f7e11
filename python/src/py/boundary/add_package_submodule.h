// Building the tree of submodules under the native module, with every submodule registered in
// sys.modules so that dotted imports find it.
#pragma once

#include <Python.h>

#include "py/boundary/module_state.h"

namespace vando::py {

// Fills a new submodule with classes of `state` (and nested submodules); returns -1 with a
// Python error set on failure.
using PopulateFn = int (*)(PyObject* module, const ModuleState& state);

// Creates the submodule `name` of `parent`, populates it, adds it to `parent` as attribute
// `name` and stores it in sys.modules under its full name: the parent's __name__ + "." + name.
// With `strip` (submodules of the top level only) the parent's name must begin with
// "vando_declare_service_py." and that prefix is removed first, so that the submodules of the
// native module `vando_declare_service_py.vando_declare_service_py` are named after the package;
// otherwise it fails with ImportError "STRIP only used at top level".
// Returns -1 with a Python error set on failure; earlier additions stay in place.
int add_package_submodule(PyObject* parent, const char* name, bool strip, PopulateFn populate,
                          const ModuleState& state);

}  // namespace vando::py
