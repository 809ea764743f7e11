// The class OwnedStream (submodule storage.impls.stream): a service's own stream. It reads its
// outputs like Stream (stream_methods.h) and appends (state, output) elements with push.
// Objects are made by StorageProvider.try_provide_owned_stream and by the service runtime.
#include "py/boundary/class_getitem.h"
#include "py/boundary/trampoline.h"
#include "py/record/python_record.h"
#include "py/storage/storage_classes.h"
#include "py/storage/storage_objects.h"
#include "py/storage/stream_methods.h"

namespace vando::py {
namespace {

namespace m = stream_methods;
using S = PythonOwnedStream;

// Both values are converted to Avro before the lock is taken, so a slow conversion does not hold
// up the stream; the typed push encodes each with its schema, and a value that does not fit
// fails the push with nothing appended.
asio::awaitable<Result<void>> push_op(SharedGuarded<S> shared, PythonRecord state,
                                      PythonRecord output) {
  avro::AvroValue state_value = to_avro_value(std::move(state));
  avro::AvroValue output_value = to_avro_value(std::move(output));
  auto pushed = locked<Access::Exclusive>(std::move(shared),
                                          [&](S& s) { return s.push(state_value, output_value); });
  co_return co_await std::move(pushed);
}

// push($self, state, output): both values become PythonRecords now, so a value that cannot be
// converted raises at once (a TypeError as the failure of its argument) and no awaitable exists.
PyObject* push(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* argv[2];
  if (!parse_args("push", args, kwargs, {"state", "output"}, 2, argv)) return nullptr;
  std::optional<PythonRecord> state_record = python_record_arg(argv[0], "state");
  if (!state_record) return nullptr;
  std::optional<PythonRecord> output_record = python_record_arg(argv[1], "output");
  if (!output_record) return nullptr;
  const ModuleState& state = state_of(self);
  const m::StreamValue<S>& v = m::value_of<S>(self);
  auto operation = push_op(v.shared, std::move(*state_record), std::move(*output_record));
  return native_awaitable(state, v.locals, std::move(operation), m::none_outcome);
}

PyMethodDef methods[] = {
    {"index", method<m::index<S>>(), METH_NOARGS, "index($self)\n--\n\n"},
    {"len", method<m::len<S>>(), METH_NOARGS, "len($self)\n--\n\n"},
    {"get", method<m::get<S>>(), METH_VARARGS | METH_KEYWORDS, "get($self, index)\n--\n\n"},
    {"next", method<m::next<S>>(), METH_NOARGS, "next($self)\n--\n\n"},
    {"seek", method<m::seek<S>>(), METH_VARARGS | METH_KEYWORDS, "seek($self, index)\n--\n\n"},
    {"push", method<push>(), METH_VARARGS | METH_KEYWORDS, "push($self, state, output)\n--\n\n"},
    class_getitem_def(),
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef static_methods[] = {
    {"storage_type", method<m::storage_type>(), METH_NOARGS, "storage_type()\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_dealloc, slot<boxed_gc_dealloc<m::StreamValue<S>>>()},
    {Py_tp_traverse, slot<m::traverse<S>>()},
    {Py_am_aiter, slot<m::aiter>()},
    {Py_am_anext, slot<m::anext<S>>()},
    {Py_tp_methods, methods},
    {0, nullptr},
};

// Declared without a module name, so its __module__ is "builtins".
PyType_Spec spec = {"builtins.OwnedStream", sizeof(Boxed<m::StreamValue<S>>), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE |
                        Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_HAVE_GC,
                    slots};

}  // namespace

PyTypeObject* create_owned_stream_class(PyObject* module) {
  PyTypeObject* type = make_type(module, &spec);
  if (type != nullptr && add_static_methods(type, static_methods) < 0) Py_CLEAR(type);
  return type;
}

PyObject* owned_stream_to_py(const ModuleState& state, PythonOwnedStream stream, PyRef state_schema,
                             PyRef output_schema, SharedTaskLocals locals) {
  return m::make(state.owned_stream,
                 m::StreamValue<S>{std::move(output_schema), std::move(state_schema),
                                   std::move(locals), make_guarded<S>(std::move(stream))});
}

}  // namespace vando::py
