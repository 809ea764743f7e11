/*
 * Builds an owned PythonRecord tree from a Python object, then turns such a tree into an Avro
 * value. ObjectReader does the first step recursively: read guards the depth, read_inner picks a
 * reader by type, and containers and dataclass instances come back to read for each child. Text
 * and bytes are copied out, so all a finished tree still holds of Python is the class references
 * in its records. A failure at any depth leaves the Python error set and drops the partial tree.
 * ToAvro does the second step and consumes the tree, moving strings and byte buffers out of it.
 */
#include "py/record/python_record.h"

#include "py/record/nesting_guard.h"

// datetime.h keeps the datetime module's C API in a static of each file that includes it.
#include <datetime.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "py/boundary/boxed.h"
#include "py/record/conversion_error.h"
#include "py/record/int_bytes.h"
#include "py/record/int_schema.h"

namespace vando::py {

PythonRecord::~PythonRecord() = default;

namespace {

using avro::AvroValue;
using ByteString = PythonRecord::ByteString;

// Loads the datetime module's C API on first use; false with an error set when that fails.
bool datetime_api() {
  // The datetime check macros and PyDateTime_TimeZone_UTC read through this pointer, so it must be
  // loaded before ObjectReader runs.
  if (PyDateTimeAPI == nullptr) PyDateTime_IMPORT;
  return PyDateTimeAPI != nullptr;
}

ByteString copy_bytes(const char* data, Py_ssize_t size) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(data);
  // Copied by length, so embedded zero bytes survive and size 0 gives an empty ByteString.
  return ByteString(p, p + size);
}

// The interned str "name", the attribute read of every dataclass field: made once and kept for
// the life of the process; null with the error set when it could not be made.
// REQUIRES: the interpreter lock is held.
PyObject* name_attribute() {
  static PyObject* name = nullptr;
  if (name == nullptr) name = PyUnicode_InternFromString("name");
  return name;
}

// dataclasses.fields, looked up once and kept for the life of the process (every conversion of
// a dataclass calls it); null with a Python error when it cannot be found.
PyObject* dataclass_fields_function() {
  static PyObject* kept = nullptr;
  // A failed lookup leaves the static null, so the next call tries again.
  if (kept == nullptr) {
    PyRef dataclasses = PyRef::steal(PyImport_ImportModule("dataclasses"));
    if (dataclasses) kept = PyObject_GetAttrString(dataclasses.get(), "fields");
  }
  return kept;
}

// Conversion 1: Python object -> PythonRecord.
class ObjectReader {
 public:
  std::optional<PythonRecord> read(PyObject* x) {
    // Every level of the walk enters through here, so a list that contains itself ends in
    // RecursionError instead of exhausting the C stack.
    NestingGuard nesting(" while converting a value for storage");
    if (!nesting) return std::nullopt;
    return read_inner(x);
  }

 private:
  std::optional<PythonRecord> read_inner(PyObject* x) {
    if (x == Py_None) return PythonRecord(PythonRecord::None{});
    // Must come before the int test: bool is a subclass of int, so True would otherwise be stored
    // as an integer.
    if (Py_IS_TYPE(x, &PyBool_Type)) return PythonRecord(x == Py_True);
    // This and the checks below accept subclasses too, so an IntEnum member is read as its
    // integer.
    if (PyLong_Check(x)) return read_int(x);
    if (PyFloat_Check(x)) return PythonRecord(PyFloat_AS_DOUBLE(x));
    if (PyBytes_Check(x)) {
      return PythonRecord(
          PythonRecord::Bytes{copy_bytes(PyBytes_AS_STRING(x), PyBytes_GET_SIZE(x))});
    }
    if (PyByteArray_Check(x)) {
      return PythonRecord(
          PythonRecord::Bytes{copy_bytes(PyByteArray_AS_STRING(x), PyByteArray_GET_SIZE(x))});
    }
    if (PyUnicode_Check(x)) {
      Py_ssize_t size = 0;
      // The buffer belongs to the str object, hence the copy below. A lone surrogate has no UTF-8
      // form, and the encoding error is passed on.
      const char* text = PyUnicode_AsUTF8AndSize(x, &size);
      if (text == nullptr) return std::nullopt;
      return PythonRecord(std::string(text, static_cast<std::size_t>(size)));
    }
    if (PyDateTime_Check(x)) return read_datetime(x);
    if (PyDict_Check(x)) return read_dict(x);
    // Whatever matched nothing above and is no list must be a dataclass instance; a tuple or set
    // ends up here and gets its TypeError from read_dataclass.
    if (!PyList_Check(x)) return read_dataclass(x);
    return read_list(x);
  }

  std::optional<PythonRecord> read_int(PyObject* x) {
    std::optional<ByteString> bytes = int_record_bytes(x);
    if (!bytes) return std::nullopt;
    return PythonRecord(PythonRecord::Int{std::move(*bytes)});
  }

  std::optional<PythonRecord> read_datetime(PyObject* x) {
    // astimezone would take a naive datetime as local time, making the stored instant depend on
    // the machine, so it is refused first.
    if (PyDateTime_DATE_GET_TZINFO(x) == Py_None) {
      PyErr_SetString(PyExc_ValueError, "datetime has no timezone");
      return std::nullopt;
    }
    PyRef utc = PyRef::steal(PyObject_CallMethod(x, "astimezone", "O", PyDateTime_TimeZone_UTC));
    if (!utc) return std::nullopt;
    PyObject* u = utc.get();
    // A subclass may override astimezone and return anything, while the field macros below read
    // the object's memory without checking its type.
    if (!PyDateTime_Check(u)) {
      set_object_conversion_error(u, "datetime");
      return std::nullopt;
    }
    // Every datetime (years 1 to 9999) lies within the supported range.
    std::optional<avro::DateTime> instant = avro::DateTime::from_civil(
        PyDateTime_GET_YEAR(u), PyDateTime_GET_MONTH(u), PyDateTime_GET_DAY(u),
        PyDateTime_DATE_GET_HOUR(u), PyDateTime_DATE_GET_MINUTE(u), PyDateTime_DATE_GET_SECOND(u),
        static_cast<std::uint32_t>(PyDateTime_DATE_GET_MICROSECOND(u)) * 1000);
    if (!instant) {
      PyErr_SetString(PyExc_ValueError, "datetime out of the supported range");
      return std::nullopt;
    }
    return PythonRecord(*instant);
  }

  std::optional<PythonRecord> read_dict(PyObject* x) {
    const Py_ssize_t size = PyDict_GET_SIZE(x);
    PythonRecord::Entries entries;
    entries.reserve(static_cast<std::size_t>(size));
    Py_ssize_t pos = 0;
    PyObject* borrowed_key;
    PyObject* borrowed_value;
    while (PyDict_Next(x, &pos, &borrowed_key, &borrowed_value)) {
      // Held while Python code runs below, which could change the dict.
      PyRef key = PyRef::borrow(borrowed_key);
      PyRef value = PyRef::borrow(borrowed_value);
      if (!PyUnicode_Check(key.get())) {
        set_object_conversion_error(key.get(), "str");
        return std::nullopt;
      }
      Py_ssize_t key_size = 0;
      const char* key_text = PyUnicode_AsUTF8AndSize(key.get(), &key_size);
      if (key_text == nullptr) return std::nullopt;
      std::optional<PythonRecord> v = read(value.get());
      if (!v) return std::nullopt;
      // Checked before PyDict_Next runs again, because its position means nothing once the dict
      // has been resized.
      if (PyDict_GET_SIZE(x) != size) {
        PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
        return std::nullopt;
      }
      // key_text points into the key's own UTF-8 buffer; it is still valid after the nested read
      // because `key` holds a reference.
      entries.push_back({std::string(key_text, static_cast<std::size_t>(key_size)), std::move(*v)});
    }
    return PythonRecord(PythonRecord::Map{std::move(entries)});
  }

  std::optional<PythonRecord> read_list(PyObject* x) {
    std::vector<PythonRecord> items;
    // Only a first guess at the capacity, as the list can grow or shrink during the loop.
    items.reserve(static_cast<std::size_t>(PyList_GET_SIZE(x)));
    // The size is read again each time: converting an item may run Python code.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(x); ++i) {
      // The list's own reference could go away if converting the item changes the list, so one is
      // held here.
      PyRef item = PyRef::borrow(PyList_GET_ITEM(x, i));
      std::optional<PythonRecord> v = read(item.get());
      if (!v) return std::nullopt;
      items.push_back(std::move(*v));
    }
    return PythonRecord(PythonRecord::Array{std::move(items)});
  }

  std::optional<PythonRecord> read_dataclass(PyObject* x) {
    PyObject* fields_fn = dataclass_fields_function();
    if (fields_fn == nullptr) return std::nullopt;
    // The type is asked, not x itself: dataclasses.fields also accepts a class, so a dataclass
    // passed as a value would otherwise look like an instance of itself.
    PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(x));
    PyRef fields = PyRef::steal(PyObject_CallOneArg(fields_fn, cls));
    if (!fields) {
      // TypeError is how dataclasses.fields reports something that is no dataclass; it is replaced
      // by the conversion error, and other exceptions go through unchanged.
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) return std::nullopt;
      PyErr_Clear();
      set_object_conversion_error(x, "Record");
      return std::nullopt;
    }
    PyRef iter = PyRef::steal(PyObject_GetIter(fields.get()));
    if (!iter) return std::nullopt;
    PythonRecord::Entries entries;
    while (PyRef field = PyRef::steal(PyIter_Next(iter.get()))) {
      PyObject* name_attr = name_attribute();
      if (name_attr == nullptr) return std::nullopt;
      PyRef field_name = PyRef::steal(PyObject_GetAttr(field.get(), name_attr));
      if (!field_name) return std::nullopt;
      PyRef name = PyRef::steal(PyObject_Str(field_name.get()));
      if (!name) return std::nullopt;
      Py_ssize_t size = 0;
      const char* text = PyUnicode_AsUTF8AndSize(name.get(), &size);
      if (text == nullptr) return std::nullopt;
      // An ordinary attribute read, so a property or __getattr__ may run; a deleted attribute
      // without a class default raises AttributeError, which is passed on.
      PyRef attr = PyRef::steal(PyObject_GetAttr(x, name.get()));
      if (!attr) return std::nullopt;
      std::optional<PythonRecord> v = read(attr.get());
      if (!v) return std::nullopt;
      entries.push_back({std::string(text, static_cast<std::size_t>(size)), std::move(*v)});
    }
    // PyIter_Next returns null both at the end and on failure; only the error indicator tells them
    // apart.
    if (PyErr_Occurred()) return std::nullopt;
    return PythonRecord(PythonRecord::Record{PyRef::borrow(cls), std::move(entries)});
  }
};

// Conversion 2: PythonRecord -> AvroValue.
AvroValue::Entries avro_entries(PythonRecord::Entries entries) {
  // Keeps the entry order, which for a record is the order dataclasses.fields gave.
  AvroValue::Entries out;
  out.reserve(entries.size());
  for (PythonRecord::Entry& e : entries) {
    out.push_back({std::move(e.name), to_avro_value(std::move(e.value))});
  }
  return out;
}

// The visitor for PythonRecord::Value. Alternatives that own buffers are taken by mutable
// reference so they can be moved out, and each alternative has an overload of exactly its type, so
// a bool is not converted to double.
struct ToAvro {
  AvroValue operator()(PythonRecord::None) const { return AvroValue::null(); }
  AvroValue operator()(bool b) const { return AvroValue::boolean(b); }
  AvroValue operator()(PythonRecord::Int& i) const {
    AvroValue::Entries fields;
    // Integers have no size limit in Python, so they travel as a one-field record of bytes: 128
    // needs 9 bits with its sign and is held as the two bytes 00 80.
    fields.push_back({std::string(kIntFieldName), AvroValue::bytes(std::move(i.bytes))});
    return AvroValue::record(std::move(fields));
  }
  AvroValue operator()(double d) const { return AvroValue::double_(d); }
  AvroValue operator()(PythonRecord::Bytes& b) const {
    return AvroValue::bytes(std::move(b.bytes));
  }
  AvroValue operator()(std::string& s) const { return AvroValue::string(std::move(s)); }
  AvroValue operator()(const avro::DateTime& t) const {
    // Drops what is finer than a millisecond, toward the past: 1.5 ms after the epoch gives 1, and
    // 1.5 ms before it gives -2.
    return AvroValue::timestamp_millis(t.as_millis());
  }
  AvroValue operator()(PythonRecord::Map& m) const {
    return AvroValue::map(avro_entries(std::move(m.entries)));
  }
  AvroValue operator()(PythonRecord::Array& a) const {
    std::vector<AvroValue> items;
    items.reserve(a.items.size());
    for (PythonRecord& item : a.items) items.push_back(to_avro_value(std::move(item)));
    return AvroValue::array(std::move(items));
  }
  AvroValue operator()(PythonRecord::Record& r) const {
    // The class reference goes when `r` does, with the record it belongs to.
    return AvroValue::record(avro_entries(std::move(r.fields)));
  }
};

}  // namespace

std::optional<PythonRecord> python_record_from_object(PyObject* obj) {
  if (!datetime_api()) return std::nullopt;
  return ObjectReader().read(obj);
}

std::optional<PythonRecord> python_record_arg(PyObject* obj, const char* argument) {
  std::optional<PythonRecord> record = python_record_from_object(obj);
  if (!record) prefix_argument_error(argument);
  return record;
}

// `record` is a named, non-const parameter, so value() yields the mutable variant the overloads
// need; what is left of the tree is destroyed with the parameter.
avro::AvroValue to_avro_value(PythonRecord record) { return std::visit(ToAvro{}, record.value()); }

}  // namespace vando::py
