// The class StorageProvider (submodule storage): the provider of one service's stream, through
// which Python code opens a Stream or an OwnedStream. Objects are made only by the module (the
// platform context, the test hooks).
//
// The schema arguments are checked when the method is called and their Avro schemas copied
// then; the awaitable takes the provider's lock (shared: asking a provider for a stream changes
// nothing), asks the dynamic provider, and makes the stream object with the provider's task
// context. A provider without such a stream gives None; a provider error raises VANDOPyError
// with the TryProvideStreamError / TryProvideOwnedStreamError type name.
#include "py/boundary/args.h"
#include "py/boundary/boxed.h"
#include "py/boundary/trampoline.h"
#include "py/bridge/python_future.h"
#include "py/record/python_schema.h"
#include "py/storage/guarded.h"
#include "py/storage/storage_classes.h"
#include "py/storage/storage_objects.h"

namespace vando::py {
namespace {

using storage::DynamicStorageProvider;
using storage::TryProvideOwnedStreamError;
using storage::TryProvideStreamError;

struct ProviderValue {
  SharedTaskLocals locals;
  // Declared last, so released first when the object goes.
  SharedGuarded<DynamicStorageProvider> shared;
};

// `obj` when it is a PythonSchema; null with the conversion TypeError naming `argument`.
PyObject* schema_arg(const ModuleState& state, PyObject* obj, const char* argument) {
  if (is_python_schema(state, obj)) return obj;
  set_conversion_error(obj, argument, "PythonSchema");
  return nullptr;
}

// Only a cancelled lock wait fails before the provider is asked, and then nobody is left to see
// the error.
asio::awaitable<Result<std::optional<PythonStream>, TryProvideStreamError>> provide_stream(
    SharedGuarded<DynamicStorageProvider> shared, schema::AvroSchema schema) {
  return locked<Access::Shared>(std::move(shared),
                                [schema = std::move(schema)](DynamicStorageProvider& p) mutable {
                                  return p.try_provide_stream<avro::AvroValue>(std::move(schema));
                                });
}

asio::awaitable<Result<std::optional<PythonOwnedStream>, TryProvideOwnedStreamError>>
provide_owned_stream(SharedGuarded<DynamicStorageProvider> shared, schema::AvroSchema state_schema,
                     schema::AvroSchema output_schema) {
  return locked<Access::Shared>(std::move(shared), [state_schema = std::move(state_schema),
                                                    output_schema = std::move(output_schema)](
                                                       DynamicStorageProvider& p) mutable {
    return p.try_provide_owned_stream<avro::AvroValue, avro::AvroValue>(std::move(state_schema),
                                                                        std::move(output_schema));
  });
}

// try_provide_stream($self, schema)
PyObject* try_provide_stream(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* argv[1];
  if (!parse_args("try_provide_stream", args, kwargs, {"schema"}, 1, argv)) return nullptr;
  const ModuleState& state = state_of(self);
  PyObject* schema = schema_arg(state, argv[0], "schema");
  if (schema == nullptr) return nullptr;
  const ProviderValue& v = unbox<ProviderValue>(self);
  auto operation = provide_stream(v.shared, python_schema_avro(schema));
  // The schema's reference is handed to the new Stream, or given up, while the lock is held.
  auto convert = [&state, locals = v.locals, schema = PyRef::borrow(schema)](
                     std::optional<PythonStream> stream) mutable -> PyOutcome {
    PyRef held = std::move(schema);
    if (!stream) return PyOutcome(PyRef::borrow(Py_None));
    PyObject* obj = stream_to_py(state, std::move(*stream), std::move(held), locals);
    if (obj == nullptr) return take_python_error();
    return PyOutcome(PyRef::steal(obj));
  };
  return native_awaitable(state, v.locals, std::move(operation), std::move(convert));
}

// try_provide_owned_stream($self, state_schema, output_schema)
PyObject* try_provide_owned_stream(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* argv[2];
  if (!parse_args("try_provide_owned_stream", args, kwargs, {"state_schema", "output_schema"}, 2,
                  argv)) {
    return nullptr;
  }
  const ModuleState& state = state_of(self);
  PyObject* state_schema = schema_arg(state, argv[0], "state_schema");
  if (state_schema == nullptr) return nullptr;
  PyObject* output_schema = schema_arg(state, argv[1], "output_schema");
  if (output_schema == nullptr) return nullptr;
  const ProviderValue& v = unbox<ProviderValue>(self);
  auto operation = provide_owned_stream(v.shared, python_schema_avro(state_schema),
                                        python_schema_avro(output_schema));
  auto convert = [&state, locals = v.locals, state_schema = PyRef::borrow(state_schema),
                  output_schema = PyRef::borrow(output_schema)](
                     std::optional<PythonOwnedStream> stream) mutable -> PyOutcome {
    PyRef held_state = std::move(state_schema);
    PyRef held_output = std::move(output_schema);
    if (!stream) return PyOutcome(PyRef::borrow(Py_None));
    PyObject* obj = owned_stream_to_py(state, std::move(*stream), std::move(held_state),
                                       std::move(held_output), locals);
    if (obj == nullptr) return take_python_error();
    return PyOutcome(PyRef::steal(obj));
  };
  return native_awaitable(state, v.locals, std::move(operation), std::move(convert));
}

PyMethodDef methods[] = {
    {"try_provide_stream", method<try_provide_stream>(), METH_VARARGS | METH_KEYWORDS,
     "try_provide_stream($self, schema)\n--\n\n"},
    {"try_provide_owned_stream", method<try_provide_owned_stream>(), METH_VARARGS | METH_KEYWORDS,
     "try_provide_owned_stream($self, state_schema, output_schema)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_dealloc, slot<boxed_dealloc<ProviderValue>>()},
    {Py_tp_methods, methods},
    {0, nullptr},
};

// Declared without a module name, so its __module__ is "builtins". It holds no reference of its
// own to any Python object (the task locals are shared), so it takes no part in cycles.
PyType_Spec spec = {
    "builtins.StorageProvider", sizeof(Boxed<ProviderValue>), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};

}  // namespace

PyTypeObject* create_storage_provider_class(PyObject* module) { return make_type(module, &spec); }

PyObject* storage_provider_to_py(const ModuleState& state, DynamicStorageProvider provider,
                                 SharedTaskLocals locals) {
  return box(
      state.storage_provider,
      ProviderValue{std::move(locals), make_guarded<DynamicStorageProvider>(std::move(provider))});
}

}  // namespace vando::py
