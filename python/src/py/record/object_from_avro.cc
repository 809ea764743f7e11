#include "py/record/object_from_avro.h"

// datetime.h keeps the datetime module's C API in a static of each file that includes it.
#include <datetime.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "py/boundary/boxed.h"
#include "py/record/int_bytes.h"
#include "py/record/nesting_guard.h"
#include "vando/avro/date_time.h"

namespace vando::py {

namespace {

using avro::AvroValue;
using avro::ValueKind;
using Init = PythonSchemaInitialiser;

bool fail(PyObject* type, const char* text) {
  PyErr_SetString(type, text);
  return false;
}

// ---- the checks: everything that can fail before an object is made, in the order of a
// depth-first walk of the value ----

bool check(const AvroValue& v, const Init& init);

bool check_record(const AvroValue& v, const Init& init) {
  const AvroValue::Entries& fields = *v.as_entries();
  if (init.kind() == Init::Kind::Int) {
    // The int record: one field of bytes (its name is not looked at).
    if (fields.size() != 1 || fields[0].value.as_bytes() == nullptr) {
      return fail(PyExc_ValueError, "unrecognised record type");
    }
    return true;
  }
  if (init.kind() != Init::Kind::Record) return fail(PyExc_ValueError, "unrecognised record type");
  const Init::Record& record = *init.record();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const Init::Field* field = record.find(fields[i].name, i);
    if (field == nullptr) {
      PyErr_Format(PyExc_TypeError, "Unrecognised field '%s'", fields[i].name.c_str());
      return false;
    }
    if (!check(fields[i].value, field->initialiser)) return false;
  }
  return true;
}

bool check_inner(const AvroValue& v, const Init& init) {
  switch (v.kind()) {
    case ValueKind::Null:
    case ValueKind::Boolean:
    case ValueKind::Int:
    case ValueKind::Long:
    case ValueKind::Float:
    case ValueKind::Double:
    case ValueKind::Bytes:
    case ValueKind::Fixed:
    case ValueKind::String:
    case ValueKind::Enum:
      return true;
    case ValueKind::Union:
      return check(*v.as_union()->value, init);
    case ValueKind::Array:
      if (init.kind() != Init::Kind::Array) return fail(PyExc_ValueError, "schema mismatch");
      for (const AvroValue& item : *v.as_array()) {
        if (!check(item, *init.element())) return false;
      }
      return true;
    case ValueKind::Map:
      if (init.kind() != Init::Kind::Map) return fail(PyExc_ValueError, "schema mismatch");
      for (const AvroValue::Entry& e : *v.as_entries()) {
        if (!check(e.value, *init.element())) return false;
      }
      return true;
    case ValueKind::Record:
      return check_record(v, init);
    case ValueKind::TimestampMillis: {
      const std::int64_t millis = *v.as_long();
      if (!avro::DateTime::from_millis(millis)) {
        PyErr_Format(PyExc_ValueError, "%lld out-of-range", static_cast<long long>(millis));
        return false;
      }
      return true;
    }
    case ValueKind::Date:
      return fail(PyExc_NotImplementedError, "date");
    case ValueKind::Decimal:
      return fail(PyExc_NotImplementedError, "decimal");
    case ValueKind::TimeMillis:
      return fail(PyExc_NotImplementedError, "time millis");
    case ValueKind::TimeMicros:
      return fail(PyExc_NotImplementedError, "time micros");
    case ValueKind::TimestampMicros:
      return fail(PyExc_NotImplementedError, "timestamp micros");
    case ValueKind::LocalTimestampMillis:
      return fail(PyExc_NotImplementedError, "local timestamp millis");
    case ValueKind::LocalTimestampMicros:
      return fail(PyExc_NotImplementedError, "local timestamp micros");
    case ValueKind::Duration:
      return fail(PyExc_NotImplementedError, "duration");
    case ValueKind::Uuid:
      return fail(PyExc_NotImplementedError, "uuid");
  }
  return fail(PyExc_SystemError, "unknown Avro value kind");
}

bool check(const AvroValue& v, const Init& init) {
  NestingGuard nesting(" while converting a stored value");
  if (!nesting) return false;
  return check_inner(v, init);
}

// ---- the objects, of a value that passed check(): only Python itself can fail here ----

PyRef make(const AvroValue& v, const Init& init);

PyRef datetime_object(std::int64_t millis) {
  if (PyDateTimeAPI == nullptr) PyDateTime_IMPORT;
  if (PyDateTimeAPI == nullptr) return {};
  const avro::DateTime t = *avro::DateTime::from_millis(millis);  // checked
  return PyRef::steal(PyDateTimeAPI->DateTime_FromDateAndTime(
      t.year(), static_cast<int>(t.month()), static_cast<int>(t.day()), static_cast<int>(t.hour()),
      static_cast<int>(t.minute()), static_cast<int>(t.second()),
      static_cast<int>(t.nanos() / 1000), PyDateTime_TimeZone_UTC, PyDateTimeAPI->DateTimeType));
}

PyRef str_object(std::string_view s) { return PyRef::steal(to_py_str(s)); }

// The references of a call's arguments, released when it goes.
class Arguments {
 public:
  explicit Arguments(std::size_t n) { items_.reserve(n); }
  ~Arguments() {
    for (PyObject* item : items_) Py_DECREF(item);
  }
  Arguments(const Arguments&) = delete;
  Arguments& operator=(const Arguments&) = delete;

  void push(PyRef item) { items_.push_back(item.release()); }
  PyObject* const* data() const noexcept { return items_.data(); }
  PyObject* operator[](std::size_t i) const noexcept { return items_[i]; }
  std::size_t size() const noexcept { return items_.size(); }

 private:
  std::vector<PyObject*> items_;
};

// The dataclass of `record` called with the fields of `v` as keyword arguments. The keyword
// names are the interned field names, so the call matches them to parameters by identity; a
// value with every field in declared order (the usual case: it was decoded against the
// dataclass's own schema) uses the tuple of all names kept by the initialiser.
PyRef dataclass_object(const AvroValue::Entries& fields, const Init::Record& record) {
  Arguments values(fields.size());
  std::vector<std::size_t> positions;  // the initialiser field of each stored field
  positions.reserve(fields.size());
  bool in_declared_order = fields.size() == record.fields.size();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const Init::Field& field = *record.find(fields[i].name, i);  // checked
    const auto position = static_cast<std::size_t>(&field - record.fields.data());
    in_declared_order = in_declared_order && position == i;
    positions.push_back(position);
    PyRef value = make(fields[i].value, field.initialiser);
    if (!value) return {};
    values.push(std::move(value));
  }
  PyObject* names = record.field_names();
  if (names == nullptr) return {};
  PyObject* dataclass = record.dataclass.get();
  if (in_declared_order) {
    return PyRef::steal(PyObject_Vectorcall(dataclass, values.data(), 0, names));
  }
  // Some fields missing or in another order: as keyword arguments from a dict, where a name
  // that comes twice keeps its last value.
  PyRef kwargs = PyRef::steal(PyDict_New());
  if (!kwargs) return {};
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* name = PyTuple_GET_ITEM(names, static_cast<Py_ssize_t>(positions[i]));
    if (PyDict_SetItem(kwargs.get(), name, values[i]) < 0) return {};
  }
  return PyRef::steal(PyObject_VectorcallDict(dataclass, nullptr, 0, kwargs.get()));
}

PyRef make_inner(const AvroValue& v, const Init& init) {
  switch (v.kind()) {
    case ValueKind::Null:
      return PyRef::borrow(Py_None);
    case ValueKind::Boolean:
      return PyRef::borrow(*v.as_bool() ? Py_True : Py_False);
    case ValueKind::Int:
      return PyRef::steal(PyLong_FromLong(*v.as_int()));
    case ValueKind::Long:
      return PyRef::steal(PyLong_FromLongLong(*v.as_long()));
    case ValueKind::Float:
      return PyRef::steal(PyFloat_FromDouble(static_cast<double>(*v.as_float())));
    case ValueKind::Double:
      return PyRef::steal(PyFloat_FromDouble(*v.as_double()));
    case ValueKind::Bytes:
    case ValueKind::Fixed: {
      const AvroValue::Bytes& b = *v.as_bytes();
      return PyRef::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()),
                                                    static_cast<Py_ssize_t>(b.size())));
    }
    case ValueKind::String:
      return str_object(*v.as_string());
    case ValueKind::Enum:
      return str_object(v.as_enum()->symbol);
    case ValueKind::Union:
      return make(*v.as_union()->value, init);
    case ValueKind::Array: {
      const std::vector<AvroValue>& items = *v.as_array();
      PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
      if (!list) return {};
      for (std::size_t i = 0; i < items.size(); ++i) {
        PyRef item = make(items[i], *init.element());
        if (!item) return {};
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
      }
      return list;
    }
    case ValueKind::Map: {
      PyRef dict = PyRef::steal(PyDict_New());
      if (!dict) return {};
      for (const AvroValue::Entry& e : *v.as_entries()) {
        PyRef key = str_object(e.name);
        if (!key) return {};
        PyRef value = make(e.value, *init.element());
        if (!value) return {};
        if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return {};
      }
      return dict;
    }
    case ValueKind::Record: {
      const AvroValue::Entries& fields = *v.as_entries();
      if (init.kind() == Init::Kind::Int) return int_from_record_bytes(*fields[0].value.as_bytes());
      return dataclass_object(fields, *init.record());
    }
    case ValueKind::TimestampMillis:
      return datetime_object(*v.as_long());
    default:
      break;  // the other logical types failed the checks
  }
  PyErr_SetString(PyExc_SystemError, "stored value not checked before conversion");
  return {};
}

// Containers nest; a scalar needs no guard (check() went as deep with one).
PyRef make(const AvroValue& v, const Init& init) {
  switch (v.kind()) {
    case ValueKind::Array:
    case ValueKind::Map:
    case ValueKind::Record: {
      NestingGuard nesting(" while converting a stored value to a Python object");
      if (!nesting) return {};
      return make_inner(v, init);
    }
    default:
      return make_inner(v, init);
  }
}

}  // namespace

PyRef python_object_from_avro(const avro::AvroValue& value,
                              const PythonSchemaInitialiser& initialiser) {
  if (!check(value, initialiser)) return {};
  return make(value, initialiser);
}

}  // namespace vando::py
