// Creation of the storage classes, for the module's initialisation (module.cc): StorageType,
// OwnedStorageType and StorageProvider (submodule storage), Stream and OwnedStream (submodule
// storage.impls.stream). Each returns a new class owned by `module`, or null with a Python error.
#pragma once

#include <Python.h>

namespace vando::py {

PyTypeObject* create_storage_type_class(PyObject* module);        // py_storage_type.cc
PyTypeObject* create_owned_storage_type_class(PyObject* module);  // py_owned_storage_type.cc
PyTypeObject* create_storage_provider_class(PyObject* module);    // py_storage_provider.cc
PyTypeObject* create_stream_class(PyObject* module);              // py_stream.cc
PyTypeObject* create_owned_stream_class(PyObject* module);        // py_owned_stream.cc

}  // namespace vando::py
