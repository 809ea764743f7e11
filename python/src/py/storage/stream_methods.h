// What the classes Stream (py_stream.cc) and OwnedStream (py_owned_stream.cc) share: the value
// their objects hold, and the members they both have.
//
// Every method that returns an awaitable converts its arguments at call time (argument errors
// raise at once), then builds a lazy native operation (locked, guarded.h): take the stream's lock
// (shared for index and len, exclusive for get, next and seek), run the typed stream's
// operation, release the lock. The bridge starts it when the awaitable is awaited and converts its
// result with the interpreter lock held: ints, None, or for reads the stored value turned into a
// Python object with the initialiser of the stream's PythonSchema. Store errors raise VANDOPyError
// (seek's with the StreamSeekError type name).
#pragma once

#include <Python.h>

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <utility>

#include "py/boundary/args.h"
#include "py/boundary/boxed.h"
#include "py/boundary/module_state.h"
#include "py/boundary/py_ref.h"
#include "py/bridge/python_future.h"
#include "py/record/object_from_avro.h"
#include "py/record/python_schema.h"
#include "py/storage/guarded.h"
#include "py/types/py_types.h"
#include "vando/avro/value.h"
#include "vando/storage/stream_errors.h"

namespace vando::py::stream_methods {

// What a stream object holds.
template <class S>
struct StreamValue {
  // The PythonSchema whose initialiser turns read values (outputs) into Python objects.
  PyRef output_schema;
  // OwnedStream only: the PythonSchema of its states. Null for Stream.
  PyRef state_schema;
  // The task context the awaitables run with.
  SharedTaskLocals locals;
  // Declared last, so released first when the object goes.
  SharedGuarded<S> shared;
};

template <class S>
StreamValue<S>& value_of(PyObject* self) noexcept {
  return unbox<StreamValue<S>>(self);
}

// The outcome of a new reference (null: the raised Python exception).
// REQUIRES: the interpreter lock is held.
inline PyOutcome outcome_of(PyObject* new_reference) {
  if (new_reference == nullptr) return take_python_error();
  return PyOutcome(PyRef::steal(new_reference));
}

inline PyOutcome none_outcome() { return PyOutcome(PyRef::borrow(Py_None)); }

inline PyOutcome u64_outcome(std::uint64_t n) { return outcome_of(PyLong_FromUnsignedLongLong(n)); }

// A read value as a Python object (None for nothing), converted with the initialiser of the
// PythonSchema `schema`. REQUIRES: the interpreter lock is held.
inline PyOutcome read_outcome(PyObject* schema, std::optional<avro::AvroValue> value) {
  if (!value) return none_outcome();
  PyRef object = python_object_from_avro(*value, python_schema_initialiser(schema));
  if (!object) return take_python_error();
  return PyOutcome(std::move(object));
}

// Converts a read's result with `schema`, whose reference the conversion gives up at once (it
// runs with the interpreter lock held), so a finished read leaves no deferred release behind.
inline auto read_converter(const PyRef& schema) {
  return [schema = PyRef::borrow(schema.get())](std::optional<avro::AvroValue> value) mutable {
    PyRef held = std::move(schema);
    return read_outcome(held.get(), std::move(value));
  };
}

// The index argument: a Python int that fits an unsigned 64-bit number. Otherwise TypeError
// "argument '<argument>': '<type>' object cannot be converted to 'int'", or the OverflowError of
// the conversion ("can't convert negative int to unsigned", "int too big to convert") prefixed
// with "argument '<argument>': ". REQUIRES: the interpreter lock is held.
std::optional<std::uint64_t> index_arg(PyObject* obj, const char* argument);

// ---- native operations (each holds its own reference to the guarded stream) ----

template <class S>
asio::awaitable<Result<std::uint64_t>> index_op(SharedGuarded<S> shared) {
  // The cursor is read without fail; as a Result like the other operations.
  return locked<Access::Shared>(
      std::move(shared),
      [](S& s) -> asio::awaitable<Result<std::uint64_t>> { co_return co_await s.index(); });
}

template <class S>
asio::awaitable<Result<std::uint64_t>> len_op(SharedGuarded<S> shared) {
  return locked<Access::Shared>(std::move(shared), [](S& s) { return s.len(); });
}

template <class S>
asio::awaitable<Result<std::optional<avro::AvroValue>>> get_op(SharedGuarded<S> shared,
                                                               std::uint64_t index) {
  return locked<Access::Exclusive>(std::move(shared), [index](S& s) { return s.get(index); });
}

template <class S>
asio::awaitable<Result<std::optional<avro::AvroValue>>> next_op(SharedGuarded<S> shared) {
  return locked<Access::Exclusive>(std::move(shared), [](S& s) { return s.next(); });
}

template <class S>
asio::awaitable<Result<void, storage::StreamSeekError>> seek_op(SharedGuarded<S> shared,
                                                                std::uint64_t position) {
  return locked<Access::Exclusive>(
      std::move(shared), [position](S& s) { return s.seek(position); },
      [](VANDOError error) {
        return storage::StreamSeekError(storage::StreamSeekError::Inner{std::move(error)});
      });
}

// ---- Python members ----

// index($self)
template <class S>
PyObject* index(PyObject* self, PyObject*) {
  const ModuleState& state = state_of(self);
  const StreamValue<S>& v = value_of<S>(self);
  auto operation = index_op(v.shared);
  return native_awaitable(state, v.locals, std::move(operation), u64_outcome);
}

// len($self)
template <class S>
PyObject* len(PyObject* self, PyObject*) {
  const ModuleState& state = state_of(self);
  const StreamValue<S>& v = value_of<S>(self);
  auto operation = len_op(v.shared);
  return native_awaitable(state, v.locals, std::move(operation), u64_outcome);
}

// get(index)
template <class S>
PyObject* get(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* argv[1];
  if (!parse_args("get", args, kwargs, {"index"}, 1, argv)) return nullptr;
  std::optional<std::uint64_t> index = index_arg(argv[0], "index");
  if (!index) return nullptr;
  const ModuleState& state = state_of(self);
  const StreamValue<S>& v = value_of<S>(self);
  auto operation = get_op(v.shared, *index);
  return native_awaitable(state, v.locals, std::move(operation), read_converter(v.output_schema));
}

// next($self)
template <class S>
PyObject* next(PyObject* self, PyObject*) {
  const ModuleState& state = state_of(self);
  const StreamValue<S>& v = value_of<S>(self);
  auto operation = next_op(v.shared);
  return native_awaitable(state, v.locals, std::move(operation), read_converter(v.output_schema));
}

// __aiter__: the stream itself, so that `async for element in stream` reads on from the cursor.
inline PyObject* aiter(PyObject* self) { return Py_NewRef(self); }

// __anext__: the awaitable of next, whose end (nothing left) raises StopAsyncIteration; errors
// are next's.
template <class S>
PyObject* anext(PyObject* self) {
  const ModuleState& state = state_of(self);
  const StreamValue<S>& v = value_of<S>(self);
  auto operation = next_op(v.shared);
  auto convert = [read = read_converter(v.output_schema)](
                     std::optional<avro::AvroValue> value) mutable -> PyOutcome {
    if (!value) {
      PyErr_SetNone(PyExc_StopAsyncIteration);
      return take_python_error();
    }
    return read(std::move(value));
  };
  return native_awaitable(state, v.locals, std::move(operation), std::move(convert));
}

// seek($self, index)
template <class S>
PyObject* seek(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* argv[1];
  if (!parse_args("seek", args, kwargs, {"index"}, 1, argv)) return nullptr;
  std::optional<std::uint64_t> index = index_arg(argv[0], "index");
  if (!index) return nullptr;
  const ModuleState& state = state_of(self);
  const StreamValue<S>& v = value_of<S>(self);
  auto operation = seek_op(v.shared, *index);
  return native_awaitable(state, v.locals, std::move(operation), none_outcome);
}

// Static storage_type(): Storage.Stream, synchronously. `module` owns the class.
inline PyObject* storage_type(PyObject* module, PyObject*) {
  return storage_to_py(state_of_module(module), types::Storage::Stream);
}

// The schemas can lead back to the stream (through their dataclasses); the task locals are
// shared with other objects and are not this object's to report.
template <class S>
int traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  const StreamValue<S>& v = value_of<S>(self);
  Py_VISIT(v.output_schema.get());
  Py_VISIT(v.state_schema.get());
  return 0;
}

// A new object of `type` (Stream or OwnedStream) holding `value`; null with a Python error.
template <class S>
PyObject* make(PyTypeObject* type, StreamValue<S> value) {
  return box(type, std::move(value));
}

}  // namespace vando::py::stream_methods
