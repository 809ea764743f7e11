/*
 * Gives tests direct handles on schema declarations, the Avro conversions, storage providers and
 * the raw cost of stream reads. The entry points parse their Python arguments first, then call the
 * native library, and hand a native failure to raise_native_error so that the caller sees an
 * exception. All but inline_run_window reach the shared ModuleState through the module object they
 * are called with, which is why populate_testing binds them to the module that owns the classes
 * and not to the submodule it fills. encode and decode are opposite paths through AvroValue: one
 * starts from a Python value and a schema, the other ends in an object built with the schema's
 * initialiser.
 */
#include "py/testing.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "py/boundary/args.h"
#include "py/boundary/boxed.h"
#include "py/boundary/py_error.h"
#include "py/boundary/trampoline.h"
#include "py/bridge/inbox.h"
#include "py/bridge/python_future.h"
#include "py/record/object_from_avro.h"
#include "py/record/python_record.h"
#include "py/record/python_schema.h"
#include "py/storage/storage_objects.h"
#include "py/storage/stream_methods.h"
#include "vando/avro/declaration.h"
#include "vando/avro/decode.h"
#include "vando/avro/encode.h"
#include "vando/avro/parser.h"
#include "vando/format/json_reader.h"
#include "vando/providers/storage_providers.h"

namespace vando::py {
namespace {

// `obj` when it is a PythonSchema; null with the conversion TypeError naming `argument`.
PyObject* schema_arg(const ModuleState& state, PyObject* obj, const char* argument) {
  // Hands back the caller's own pointer without taking a reference, so users of the result must
  // not release it.
  if (is_python_schema(state, obj)) return obj;
  set_conversion_error(obj, argument, "PythonSchema");
  return nullptr;
}

PyObject* schema_json(PyObject* module, PyObject* args, PyObject* kwargs) {
  PyObject* argv[1];
  if (!parse_args("schema_json", args, kwargs, {"schema"}, 1, argv)) return nullptr;
  const ModuleState& state = state_of_module(module);
  PyObject* schema = schema_arg(state, argv[0], "schema");
  if (schema == nullptr) return nullptr;
  // Goes through the native declaration held by the schema object, so the text shows what encode
  // really uses and not a separate Python rendering.
  Result<std::string> json = avro::declaration_json(python_schema_avro(schema).inner());
  if (!json) return raise_native_error(state, json.error().get());
  return to_py_str(*json);
}

PyObject* encode(PyObject* module, PyObject* args, PyObject* kwargs) {
  PyObject* argv[2];
  if (!parse_args("encode", args, kwargs, {"schema", "value"}, 2, argv)) return nullptr;
  const ModuleState& state = state_of_module(module);
  PyObject* schema = schema_arg(state, argv[0], "schema");
  if (schema == nullptr) return nullptr;
  // The value becomes a PythonRecord before any Avro work, so an unsuitable value fails here with
  // an error naming the argument `value`, while a mismatch with the schema appears only in the
  // encode step below.
  std::optional<PythonRecord> record = python_record_arg(argv[1], "value");
  if (!record) return nullptr;
  Result<std::vector<std::uint8_t>> bytes =
      avro::encode(to_avro_value(std::move(*record)), python_schema_avro(schema).inner());
  if (!bytes) return raise_native_error(state, bytes.error().get());
  // PyBytes_FromStringAndSize copies the buffer, so the vector may be destroyed on return. The
  // length is passed explicitly because Avro binary can contain zero bytes.
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes->data()),
                                   static_cast<Py_ssize_t>(bytes->size()));
}

PyObject* decode(PyObject* module, PyObject* args, PyObject* kwargs) {
  PyObject* argv[3];
  // Only the first two arguments are required. A `writer` left out stays null in argv[2], and the
  // test below treats an explicit None the same way.
  if (!parse_args("decode", args, kwargs, {"schema", "data", "writer"}, 2, argv)) return nullptr;
  const ModuleState& state = state_of_module(module);
  PyObject* schema = schema_arg(state, argv[0], "schema");
  if (schema == nullptr) return nullptr;
  if (!PyBytes_Check(argv[1])) {
    set_conversion_error(argv[1], "data", "bytes");
    return nullptr;
  }
  // Stays empty unless a writer declaration is given, and that emptiness is what later selects the
  // schema's own declaration.
  std::optional<avro::Schema> writer;
  if (argv[2] != nullptr && argv[2] != Py_None) {
    std::optional<std::string_view> text = str_arg(argv[2], "writer");
    if (!text) return nullptr;
    Result<avro::Schema> parsed = avro::parse_schema_json(*text);
    if (!parsed) return raise_native_error(state, parsed.error().get());
    writer = std::move(*parsed);
  }
  // Points straight into the bytes object without a copy. This holds because bytes are immutable
  // and the call's arguments keep the object alive until the function returns.
  const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(argv[1]));
  // Avro binary carries no field names or types, so it has to be read with the declaration it was
  // written with. When `writer` is given, the schema's own declaration takes no part in this step;
  // the schema then contributes only its initialiser, below.
  Result<avro::AvroValue> value =
      avro::decode(std::span(data, static_cast<std::size_t>(PyBytes_GET_SIZE(argv[1]))),
                   writer ? *writer : python_schema_avro(schema).inner());
  if (!value) return raise_native_error(state, value.error().get());
  // release() gives the new reference to the Python caller; without it the PyRef would drop the
  // object on return.
  return python_object_from_avro(*value, python_schema_initialiser(schema)).release();
}

// A StorageProvider over the provider that a description names, with the task locals of the
// running event loop (RuntimeError "no running event loop" outside one).
PyObject* storage_provider(PyObject* module, PyObject* args, PyObject* kwargs) {
  PyObject* argv[1];
  if (!parse_args("storage_provider", args, kwargs, {"description_json"}, 1, argv)) {
    return nullptr;
  }
  const ModuleState& state = state_of_module(module);
  std::optional<std::string_view> json = str_arg(argv[0], "description_json");
  if (!json) return nullptr;
  PyRef asyncio = PyRef::steal(PyImport_ImportModule("asyncio"));
  if (!asyncio) return nullptr;
  // Looked up before the description is read, so a call outside a running loop fails with
  // asyncio's RuntimeError even if the description is also bad.
  PyRef loop = PyRef::steal(PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr));
  if (!loop) return nullptr;
  // The deserializer callback can return only success or an error, so the provider leaves it
  // through this captured variable. The callback reports success only after emplace, which is what
  // the dereference in the last line relies on.
  std::optional<storage::DynamicStorageProvider> provider;
  Result<void> read = format::with_json_deserializer(
      std::span(reinterpret_cast<const std::uint8_t*>(json->data()), json->size()),
      [&](serde::Deserializer& d) -> Result<void> {
        Result<storage::DynamicStorageProvider> p =
            providers::storage_providers().read_description(d);
        if (!p) return std::unexpected(std::move(p).error());
        provider.emplace(std::move(*p));
        return {};
      });
  if (!read) return raise_native_error(state, read.error());
  return storage_provider_to_py(state, std::move(*provider), task_locals_for(loop.get()));
}

// native_gets(stream, indexes, convert=False): runs the native get of the OwnedStream `stream`
// for each index, one after another on this thread (an io_context driven here, with the
// interpreter lock held), and returns the seconds they took; with `convert`, each value read also
// becomes its Python object, as an awaited get makes it. The benchmark's measure of what an
// awaited get costs without the awaitable.
PyObject* native_gets(PyObject* module, PyObject* args, PyObject* kwargs) {
  PyObject* argv[3];
  if (!parse_args("native_gets", args, kwargs, {"stream", "indexes", "convert"}, 2, argv)) {
    return nullptr;
  }
  const ModuleState& state = state_of_module(module);
  if (!PyObject_TypeCheck(argv[0], state.owned_stream)) {
    set_conversion_error(argv[0], "stream", "OwnedStream");
    return nullptr;
  }
  const bool convert = argv[2] != nullptr && PyObject_IsTrue(argv[2]);
  // Returns a list or tuple unchanged and collects any other iterable into a new list, which makes
  // the unchecked size and item macros below valid. The items are borrowed from `sequence`.
  PyRef sequence = PyRef::steal(PySequence_Fast(argv[1], "indexes must be a sequence"));
  if (!sequence) return nullptr;
  std::vector<std::uint64_t> indexes;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(sequence.get()); ++i) {
    const unsigned long long n =
        PyLong_AsUnsignedLongLong(PySequence_Fast_GET_ITEM(sequence.get(), i));
    // The error flag is tested instead of the result, because the value returned on error,
    // 18446744073709551615, is also a valid index. A negative int raises OverflowError and a
    // non-int raises TypeError.
    if (PyErr_Occurred()) return nullptr;
    indexes.push_back(n);
  }
  // A reference into the stream object, which the caller's arguments keep alive during the loop;
  // `schema` is likewise borrowed from it.
  auto& value = stream_methods::value_of<PythonOwnedStream>(argv[0]);
  PyObject* schema = value.output_schema.get();
  asio::io_context context;
  // Empty until a get completes, then overwritten by each later one. After the loop it tells three
  // cases apart: nothing ran, the last get failed, or it succeeded.
  std::optional<Result<std::optional<avro::AvroValue>>> last;
  // The clock starts after the arguments are converted, so parsing a long index list does not
  // count towards the result.
  const auto start = std::chrono::steady_clock::now();
  for (std::uint64_t index : indexes) {
    asio::co_spawn(context, value.shared->value.get(index),
                   [&](std::exception_ptr, Result<std::optional<avro::AvroValue>> r) {
                     // Runs inside context.run() on this same thread, so writing to the captured
                     // local needs no lock.
                     last.emplace(std::move(r));
                   });
    // run() leaves the context stopped once it has no work left, and a stopped context would
    // return at once without running the next get. For indexes [3, 7], the get of 7 is spawned
    // only after run() has returned for 3.
    context.restart();
    context.run();
    // The first failed get ends the loop, and the remaining indexes are not read. The error is
    // raised after the loop.
    if (!last || !*last) break;
    if (convert) {
      // Moves the value out of `last`, which still counts as a success afterwards, so the error
      // check after the loop is unaffected. The Python object is dropped at the end of each round,
      // and both its creation and its release are part of the measured time.
      PyOutcome outcome = stream_methods::read_outcome(schema, std::move(**last));
      if (!outcome) return give_outcome(std::move(outcome));
    }
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  // With no indexes `last` is still empty, so the call skips this and returns the tiny time of an
  // empty loop.
  if (last && !*last) return raise_native_error(state, last->error());
  // duration<double> counts in seconds, so 1,500,000 ns comes back as 0.0015.
  return PyFloat_FromDouble(took.count());
}

// inline_run_window(microseconds): sets how long a run of awaits that finish at once may go on
// before the event loop gets a turn; returns the previous window.
PyObject* inline_run_window(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* argv[1];
  if (!parse_args("inline_run_window", args, kwargs, {"microseconds"}, 1, argv)) return nullptr;
  const long long us = PyLong_AsLongLong(argv[0]);
  // -1 is both the error value of the conversion and a number a caller can pass, so only the
  // pending exception tells them apart.
  if (us == -1 && PyErr_Occurred()) return nullptr;
  return PyLong_FromLongLong(set_inline_run_window(std::chrono::microseconds(us)).count());
}

// The function objects keep pointers into this table and not copies, so it must have static
// storage. The row with the null name ends the loop in populate_testing; new entries go before it.
PyMethodDef functions[] = {
    {"schema_json", method<schema_json>(), METH_VARARGS | METH_KEYWORDS,
     "schema_json(schema)\n--\n\nThe Avro declaration of a PythonSchema, as JSON text."},
    {"encode", method<encode>(), METH_VARARGS | METH_KEYWORDS,
     "encode(schema, value)\n--\n\nThe Avro binary encoding of `value` under the schema."},
    {"decode", method<decode>(), METH_VARARGS | METH_KEYWORDS,
     "decode(schema, data, writer=None)\n--\n\n"
     "The Python object of an Avro binary datum written with the declaration `writer` (JSON "
     "text; by default the schema's own), converted with the schema's initialiser."},
    {"storage_provider", method<storage_provider>(), METH_VARARGS | METH_KEYWORDS,
     "storage_provider(description_json)\n--\n\n"
     "A StorageProvider over the provider that the description (JSON text, "
     "{\"name\": ..., \"data\": ...}) names, whose awaitables run on the running event loop."},
    {"inline_run_window", method<inline_run_window>(), METH_VARARGS | METH_KEYWORDS,
     "inline_run_window(microseconds)\n--\n\n"
     "Sets how long awaits that finish at once may run before the loop gets a turn; returns the "
     "previous window."},
    {"native_gets", method<native_gets>(), METH_VARARGS | METH_KEYWORDS,
     "native_gets(stream, indexes, convert=False)\n--\n\n"
     "Seconds taken by the native get of the OwnedStream for each index, on this thread; with "
     "`convert`, each value also becomes its Python object."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Needs state.python_schema to be set already, since the owning module is found through that
// class.
int populate_testing(PyObject* module, const ModuleState& state) {
  // The functions reach the module state through the module that owns the classes (the new
  // submodule has no state of its own).
  PyObject* owner = PyType_GetModule(state.python_schema);
  // The result is a borrowed reference and is not released here.
  if (owner == nullptr) return -1;
  PyRef doc = PyRef::steal(
      to_py_str("Internal test hooks of the native module; not part of the package's interface."));
  if (!doc || PyObject_SetAttrString(module, "__doc__", doc.get()) < 0) return -1;
  PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
  if (!module_name) return -1;
  for (PyMethodDef* def = functions; def->ml_name != nullptr; ++def) {
    // `owner` becomes the first argument of each call, which the functions pass to
    // state_of_module. The name given beside it only sets `__module__`, so the functions still
    // present themselves as members of the submodule.
    PyRef function = PyRef::steal(PyCFunction_NewEx(def, owner, module_name.get()));
    // PyModule_AddObjectRef takes its own reference, so the PyRef can release this one at the end
    // of each round.
    if (!function || PyModule_AddObjectRef(module, def->ml_name, function.get()) < 0) return -1;
  }
  return 0;
}

}  // namespace vando::py
