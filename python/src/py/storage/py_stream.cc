// The class Stream (submodule storage.impls.stream): read access to another service's stream.
// Awaiting get and next yields outputs as Python objects; see stream_methods.h for what the
// members share with OwnedStream. Objects are made only by StorageProvider.try_provide_stream.
#include "py/boundary/class_getitem.h"
#include "py/boundary/py_error.h"
#include "py/boundary/trampoline.h"
#include "py/storage/storage_classes.h"
#include "py/storage/storage_objects.h"
#include "py/storage/stream_methods.h"

namespace vando::py {

namespace stream_methods {

std::optional<std::uint64_t> index_arg(PyObject* obj, const char* argument) {
  // Subclasses of int pass, so True counts as index 1; a float or an object with only __index__ is
  // refused.
  if (!PyLong_Check(obj)) {
    set_conversion_error(obj, argument, "int");
    return std::nullopt;
  }
  const unsigned long long n = PyLong_AsUnsignedLongLong(obj);
  // The error value equals the largest valid index, 18446744073709551615, so only a pending
  // exception tells a failure from that index.
  if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
      // Taking the exception clears the error indicator before %S runs str() on it; -1 ends as
      // "argument 'index': can't convert negative int to unsigned".
      PyRef overflow = take_raised_exception();
      PyErr_Format(PyExc_OverflowError, "argument '%s': %S", argument, overflow.get());
    }
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(n);
}

}  // namespace stream_methods

namespace {

namespace m = stream_methods;
using S = PythonStream;

// Instance methods, all instantiated for the read-only stream type, so there is no push.
PyMethodDef methods[] = {
    {"index", method<m::index<S>>(), METH_NOARGS, "index($self)\n--\n\n"},
    {"len", method<m::len<S>>(), METH_NOARGS, "len($self)\n--\n\n"},
    {"get", method<m::get<S>>(), METH_VARARGS | METH_KEYWORDS,
     "get(index: int)\n--\n\nGets the stream element at the given index."},
    {"next", method<m::next<S>>(), METH_NOARGS, "next($self)\n--\n\n"},
    {"seek", method<m::seek<S>>(), METH_VARARGS | METH_KEYWORDS, "seek($self, index)\n--\n\n"},
    class_getitem_def(),
    {nullptr, nullptr, 0, nullptr},
};

// Kept apart from the instance methods because storage_type needs the module as its first argument
// to reach the module state.
PyMethodDef static_methods[] = {
    {"storage_type", method<m::storage_type>(), METH_NOARGS, "storage_type()\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The traverse slot goes with Py_TPFLAGS_HAVE_GC below: it reports the schema references, so
// cycles through them can be found.
PyType_Slot slots[] = {
    {Py_tp_dealloc, slot<boxed_gc_dealloc<m::StreamValue<S>>>()},
    {Py_tp_traverse, slot<m::traverse<S>>()},
    {Py_am_aiter, slot<m::aiter>()},
    {Py_am_anext, slot<m::anext<S>>()},
    {Py_tp_methods, methods},
    {0, nullptr},
};

// Declared without a module name, so its __module__ is "builtins".
PyType_Spec spec = {"builtins.Stream", sizeof(Boxed<m::StreamValue<S>>), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE |
                        Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_HAVE_GC,
                    slots};

}  // namespace

PyTypeObject* create_stream_class(PyObject* module) {
  PyTypeObject* type = make_type(module, &spec);
  // If adding the static methods fails, the new class is released and `type` becomes null, leaving
  // the Python error set for the caller.
  if (type != nullptr && add_static_methods(type, static_methods) < 0) Py_CLEAR(type);
  return type;
}

PyObject* stream_to_py(const ModuleState& state, PythonStream stream, PyRef schema,
                       SharedTaskLocals locals) {
  // The empty PyRef is the state schema, which a Stream lacks; traverse skips it as null. Each
  // call makes a new guarded object with its own lock.
  return m::make(state.stream, m::StreamValue<S>{std::move(schema), PyRef(), std::move(locals),
                                                 make_guarded<S>(std::move(stream))});
}

}  // namespace vando::py
