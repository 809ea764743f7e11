// PythonRecord: a Python value on its way to storage, and the two conversions that take it there.
//
//   Python object --python_record_from_object--> PythonRecord --to_avro_value--> AvroValue
//
// The first conversion looks at no schema; whether a value fits a stream's schema is decided
// when the storage layer encodes the Avro value. The way back, a stored value to its Python
// object, is object_from_avro.h.
//
// Ownership: a Record holds a strong reference to its dataclass; dropping a PythonRecord needs
// no interpreter lock (see PyRef). python_record_from_object needs the lock.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "py/boundary/py_ref.h"
#include "vando/avro/date_time.h"
#include "vando/avro/value.h"

namespace vando::py {

class PythonRecord {
 public:
  struct Entry;
  using Entries = std::vector<Entry>;
  using ByteString = std::vector<std::uint8_t>;

  struct None {};
  // An integer as big-endian two's-complement bytes (at least one byte).
  struct Int {
    ByteString bytes;
  };
  struct Bytes {
    ByteString bytes;
  };
  // String keys, in the order the dict or the stored map gave them.
  struct Map {
    Entries entries;
  };
  struct Array {
    std::vector<PythonRecord> items;
  };
  // An instance of `dataclass`: field name -> value.
  struct Record {
    PyRef dataclass;  // never null
    Entries fields;
  };

  // None, bool, Int, float, Bytes, str (UTF-8), an instant in UTC, Map, Array, Record.
  using Value =
      std::variant<None, bool, Int, double, Bytes, std::string, avro::DateTime, Map, Array, Record>;

  PythonRecord() noexcept = default;
  PythonRecord(Value value) noexcept  // NOLINT(google-explicit-constructor): a record of it
      : value_(std::move(value)) {}
  PythonRecord(PythonRecord&&) noexcept = default;
  PythonRecord& operator=(PythonRecord&&) noexcept = default;
  ~PythonRecord();

  const Value& value() const noexcept { return value_; }
  Value& value() noexcept { return value_; }

 private:
  Value value_;
};

struct PythonRecord::Entry {
  std::string name;
  PythonRecord value;
};

// 1. The record of a Python object, first matching rule first: None; exactly bool; an int
//    (as int.to_bytes(ceil((bit_length + 1) / 8) or 1, "big", signed=True)); a float; bytes or
//    bytearray (copied); a str; an aware datetime.datetime (converted to UTC); a dict with str
//    keys; anything but a list as a dataclass instance (dataclasses.fields(type(x)), getattr per
//    field); a list.
//    Fails, returning nothing with the Python error set: ValueError "datetime has no timezone";
//    TypeError "'<type>' object cannot be converted to 'Record'" (tuples, sets, dates, plain
//    objects), "... to 'str'" for a non-str dict key, "... to 'PyBytes'" when an int's to_bytes
//    does not give bytes; RecursionError for a list that contains itself; anything Python code
//    called on the way raises. REQUIRES: the interpreter lock is held.
std::optional<PythonRecord> python_record_from_object(PyObject* obj);

// The same for the call argument `argument`: a TypeError is reported as that argument's failure
// ("argument '<argument>': ..."), any other exception unchanged.
std::optional<PythonRecord> python_record_arg(PyObject* obj, const char* argument);

// 2. The Avro value of a record, never failing: null, boolean, the int record {bytes: ...},
//    double, bytes, string, timestamp-millis (sub-millisecond digits dropped toward the past),
//    map, array, and a record value with the fields in the record's order. The dataclass
//    references are released (deferred when the lock is not held). Any thread.
avro::AvroValue to_avro_value(PythonRecord record);

}  // namespace vando::py
