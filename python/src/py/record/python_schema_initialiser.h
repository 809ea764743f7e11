// PythonSchemaInitialiser: the tree that mirrors a Python type annotation (int, str, list[float],
// dict[str, bytes], a dataclass, ...). It gives the Avro schema in which values of the annotation
// are stored, and guides the conversion of stored values back to Python objects (it remembers
// the dataclasses involved).
//
// Ownership: a Record node owns a strong reference to its dataclass (a PyRef). Dropping a tree
// needs no interpreter lock (a reference released without it goes to the pending queue);
// building and cloning one need it.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "py/boundary/py_ref.h"
#include "vando/avro/json_value.h"
#include "vando/avro/name.h"
#include "vando/avro/schema.h"

namespace vando::py {

class PythonSchemaInitialiser {
 public:
  enum class Kind : std::uint8_t {
    Null,      // None
    Boolean,   // bool
    Int,       // int and its subclasses (not bool)
    Float,     // float
    Bytes,     // bytes
    String,    // str
    DateTime,  // datetime.datetime
    Map,       // dict[str, V]: element() is V
    Array,     // list[T]: element() is T
    Record,    // a dataclass: record()
  };

  struct Field;
  struct Record;

  // A leaf (every kind but Map, Array and Record).
  explicit PythonSchemaInitialiser(Kind kind) noexcept : kind_(kind) {}
  static PythonSchemaInitialiser map(PythonSchemaInitialiser values);
  static PythonSchemaInitialiser array(PythonSchemaInitialiser items);
  static PythonSchemaInitialiser record(Record record);

  PythonSchemaInitialiser(PythonSchemaInitialiser&&) noexcept = default;
  PythonSchemaInitialiser& operator=(PythonSchemaInitialiser&&) noexcept = default;
  ~PythonSchemaInitialiser();

  // A copy of the tree holding its own references to the dataclasses.
  // REQUIRES: the interpreter lock is held.
  PythonSchemaInitialiser clone() const;

  Kind kind() const noexcept { return kind_; }
  // The values of a Map or the items of an Array; null for the other kinds.
  const PythonSchemaInitialiser* element() const noexcept { return element_.get(); }
  // The record of a Record; null for the other kinds.
  const Record* record() const noexcept { return record_.get(); }

  // Visits every dataclass reference of the tree (for a garbage-collector traverse slot).
  int traverse(visitproc visit, void* arg) const;

 private:
  Kind kind_;
  std::unique_ptr<PythonSchemaInitialiser> element_;  // set for Map and Array
  std::unique_ptr<Record> record_;                    // set for Record
};

struct PythonSchemaInitialiser::Field {
  std::string name;
  PythonSchemaInitialiser initialiser;
  // The dataclass field's default in Avro's JSON default form, when it converts under the
  // field's schema.
  std::optional<avro::JsonValue> default_value;
};

struct PythonSchemaInitialiser::Record {
  // Builds the name lookup; `fields` must have distinct names.
  Record(avro::Name name, std::string doc, std::vector<Field> fields, PyRef dataclass);

  // The Avro record name: the dataclass's __name__ (a dotted name gives a namespace).
  avro::Name name;
  // str() of the dataclass's __doc__.
  std::string doc;
  // In the order the dataclass declares them.
  std::vector<Field> fields;
  // The dataclass itself. Never null.
  PyRef dataclass;

  // The field named `name`, or null. `hint` is the position to try first (the field's position
  // in the stored record, which usually matches).
  const Field* find(std::string_view name, std::size_t hint) const noexcept;

  // The fields' names as interned str objects, a tuple in declared order (the keyword names of a
  // call of the dataclass with every field), made on first use and kept; borrowed, or null with
  // a Python error set. REQUIRES: the interpreter lock is held.
  PyObject* field_names() const;

 private:
  std::unordered_map<std::string_view, std::size_t> index_;  // keys view fields[i].name
  mutable PyRef field_names_;                                // made by field_names()
};

// Extracts the initialiser of the annotation `annotation`:
//  - None, bool, int, float, bytes, str, datetime.datetime (and subclasses of these classes);
//  - list[T] and dict[str, V] (any annotation whose typing.get_origin is exactly list or dict);
//  - a dataclass: its fields in declared order, each field's type extracted recursively, and its
//    default (or default_factory(), called once per dataclass and extraction) when that value
//    converts under the field's schema.
// Failures raise, and return nothing:
//  - TypeError "'<type>' object cannot be converted to 'Schema'" for anything else (Optional,
//    unions, tuples, sets, string annotations, instances, plain classes), and the list / dict
//    texts: "list type missing element type", "list type has more than 1 element type",
//    "dict type missing key and value types", "dict type missing value type",
//    "dict type has too many type arguments (should be 2)", "dict type has non-string key-type";
//  - ValueError naming the dataclass when its __name__ is not a valid Avro record name, or a
//    field name is not a valid Avro field name;
//  - RecursionError for a dataclass that contains itself;
//  - whatever Python code called on the way (typing, dataclasses, attribute access, str(), a
//    default_factory) raises, unchanged.
// REQUIRES: the interpreter lock is held.
std::optional<PythonSchemaInitialiser> extract_initialiser(PyObject* annotation);

// The Avro schema in which values of `initialiser` are stored: null, boolean, the int record
// (python_int_schema(), written out at every occurrence), double, bytes, string, timestamp-millis,
// map, array, and for a dataclass a record named after it with its documentation and its fields
// in declared order (sort order ignore, defaults where known). Named types are not de-duplicated.
avro::Schema avro_schema_of(const PythonSchemaInitialiser& initialiser);

}  // namespace vando::py
