#include "py/record/python_record.h"

#include "py/record/nesting_guard.h"

// datetime.h keeps the datetime module's C API in a static of each file that includes it; this
// file is the one that uses it.
#include <datetime.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "py/boundary/boxed.h"
#include "py/record/conversion_error.h"
#include "py/record/int_schema.h"

namespace vando::py {

PythonRecord::~PythonRecord() = default;

namespace {

using avro::AvroValue;
using avro::ValueKind;
using Init = PythonSchemaInitialiser;
using ByteString = PythonRecord::ByteString;

// Loads the datetime module's C API on first use; false with an error set when that fails.
bool datetime_api() {
  if (PyDateTimeAPI == nullptr) PyDateTime_IMPORT;
  return PyDateTimeAPI != nullptr;
}

PyRef interned(const char* text) { return PyRef::steal(PyUnicode_InternFromString(text)); }

// Calls `self.<method>(arg, "big", signed=True)`: int.to_bytes and int.from_bytes.
PyRef call_big_signed(PyObject* self, const char* method, PyObject* arg) {
  PyRef name = interned(method);
  PyRef big = interned("big");
  PyRef kwnames = PyRef::steal(Py_BuildValue("(s)", "signed"));
  if (!name || !big || !kwnames) return {};
  PyObject* args[] = {self, arg, big.get(), Py_True};
  return PyRef::steal(PyObject_VectorcallMethod(name.get(), args, 3, kwnames.get()));
}

// The bytes int.to_bytes gives for `v` with length ceil((bit_length + 1) / 8).
ByteString small_int_bytes(std::int64_t v) {
  const std::uint64_t bits = static_cast<std::uint64_t>(v);
  const std::uint64_t magnitude = v < 0 ? ~bits + 1 : bits;  // |v|, also for the minimum
  const std::size_t bit_length = 64 - static_cast<std::size_t>(std::countl_zero(magnitude));
  const std::size_t length = bit_length / 8 + 1;
  ByteString out(length);
  for (std::size_t k = 0; k < length; ++k) {  // k: byte position from the least significant
    out[length - 1 - k] = k < 8 ? static_cast<std::uint8_t>(bits >> (8 * k)) : (v < 0 ? 0xFF : 0);
  }
  return out;
}

ByteString big_endian(std::uint64_t bits, std::size_t size) {
  ByteString out(size);
  for (std::size_t i = 0; i < size; ++i) {
    out[size - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
  }
  return out;
}

ByteString copy_bytes(const char* data, Py_ssize_t size) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(data);
  return ByteString(p, p + size);
}

// Conversion 1: Python object -> PythonRecord.
class ObjectReader {
 public:
  std::optional<PythonRecord> read(PyObject* x) {
    NestingGuard nesting(" while converting a value for storage");
    if (!nesting) return std::nullopt;
    return read_inner(x);
  }

 private:
  std::optional<PythonRecord> read_inner(PyObject* x) {
    if (x == Py_None) return PythonRecord(PythonRecord::None{});
    if (Py_IS_TYPE(x, &PyBool_Type)) return PythonRecord(x == Py_True);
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
      const char* text = PyUnicode_AsUTF8AndSize(x, &size);
      if (text == nullptr) return std::nullopt;
      return PythonRecord(std::string(text, static_cast<std::size_t>(size)));
    }
    if (PyDateTime_Check(x)) return read_datetime(x);
    if (PyDict_Check(x)) return read_dict(x);
    if (!PyList_Check(x)) return read_dataclass(x);
    return read_list(x);
  }

  std::optional<PythonRecord> read_int(PyObject* x) {
    if (PyLong_CheckExact(x)) {  // the usual case, without calling int's methods
      int overflow = 0;
      long long v = PyLong_AsLongLongAndOverflow(x, &overflow);
      if (v == -1 && PyErr_Occurred()) return std::nullopt;
      if (overflow == 0) return PythonRecord(PythonRecord::Int{small_int_bytes(v)});
    }
    PyRef bit_length = PyRef::steal(PyObject_CallMethod(x, "bit_length", nullptr));
    if (!bit_length) return std::nullopt;
    std::size_t n = PyLong_AsSize_t(bit_length.get());
    if (n == static_cast<std::size_t>(-1) && PyErr_Occurred()) return std::nullopt;
    PyRef length = PyRef::steal(PyLong_FromSize_t(n / 8 + 1));
    if (!length) return std::nullopt;
    PyRef bytes = call_big_signed(x, "to_bytes", length.get());
    if (!bytes) return std::nullopt;
    if (!PyBytes_Check(bytes.get())) {
      set_object_conversion_error(bytes.get(), "PyBytes");
      return std::nullopt;
    }
    return PythonRecord(PythonRecord::Int{
        copy_bytes(PyBytes_AS_STRING(bytes.get()), PyBytes_GET_SIZE(bytes.get()))});
  }

  std::optional<PythonRecord> read_datetime(PyObject* x) {
    if (PyDateTime_DATE_GET_TZINFO(x) == Py_None) {
      PyErr_SetString(PyExc_ValueError, "datetime has no timezone");
      return std::nullopt;
    }
    PyRef utc = PyRef::steal(PyObject_CallMethod(x, "astimezone", "O", PyDateTime_TimeZone_UTC));
    if (!utc) return std::nullopt;
    PyObject* u = utc.get();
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
      if (PyDict_GET_SIZE(x) != size) {
        PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
        return std::nullopt;
      }
      entries.push_back({std::string(key_text, static_cast<std::size_t>(key_size)), std::move(*v)});
    }
    return PythonRecord(PythonRecord::Map{std::move(entries)});
  }

  std::optional<PythonRecord> read_list(PyObject* x) {
    std::vector<PythonRecord> items;
    items.reserve(static_cast<std::size_t>(PyList_GET_SIZE(x)));
    // The size is read again each time: converting an item may run Python code.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(x); ++i) {
      PyRef item = PyRef::borrow(PyList_GET_ITEM(x, i));
      std::optional<PythonRecord> v = read(item.get());
      if (!v) return std::nullopt;
      items.push_back(std::move(*v));
    }
    return PythonRecord(PythonRecord::Array{std::move(items)});
  }

  std::optional<PythonRecord> read_dataclass(PyObject* x) {
    if (!fields_fn_) {
      PyRef dataclasses = PyRef::steal(PyImport_ImportModule("dataclasses"));
      if (!dataclasses) return std::nullopt;
      fields_fn_ = PyRef::steal(PyObject_GetAttrString(dataclasses.get(), "fields"));
      if (!fields_fn_) return std::nullopt;
    }
    PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(x));
    PyRef fields = PyRef::steal(PyObject_CallOneArg(fields_fn_.get(), cls));
    if (!fields) {
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) return std::nullopt;
      PyErr_Clear();
      set_object_conversion_error(x, "Record");
      return std::nullopt;
    }
    PyRef iter = PyRef::steal(PyObject_GetIter(fields.get()));
    if (!iter) return std::nullopt;
    PythonRecord::Entries entries;
    while (PyRef field = PyRef::steal(PyIter_Next(iter.get()))) {
      PyRef field_name = PyRef::steal(PyObject_GetAttrString(field.get(), "name"));
      if (!field_name) return std::nullopt;
      PyRef name = PyRef::steal(PyObject_Str(field_name.get()));
      if (!name) return std::nullopt;
      Py_ssize_t size = 0;
      const char* text = PyUnicode_AsUTF8AndSize(name.get(), &size);
      if (text == nullptr) return std::nullopt;
      PyRef attr = PyRef::steal(PyObject_GetAttr(x, name.get()));
      if (!attr) return std::nullopt;
      std::optional<PythonRecord> v = read(attr.get());
      if (!v) return std::nullopt;
      entries.push_back({std::string(text, static_cast<std::size_t>(size)), std::move(*v)});
    }
    if (PyErr_Occurred()) return std::nullopt;
    return PythonRecord(PythonRecord::Record{PyRef::borrow(cls), std::move(entries)});
  }

  PyRef fields_fn_;  // dataclasses.fields, looked up once per conversion
};

// Conversion 3: AvroValue -> PythonRecord.
std::nullopt_t raise(PyObject* type, const char* text) {
  PyErr_SetString(type, text);
  return std::nullopt;
}

std::optional<PythonRecord> from_avro(const AvroValue& v, const Init& init);

// Appends the converted map entries to `out`; false with an error set on failure.
bool entries_from_avro(const AvroValue::Entries& in, const Init& init, PythonRecord::Entries& out) {
  out.reserve(in.size());
  for (const AvroValue::Entry& e : in) {
    std::optional<PythonRecord> r = from_avro(e.value, init);
    if (!r) return false;
    out.push_back({e.name, std::move(*r)});
  }
  return true;
}

std::optional<PythonRecord> record_from_avro(const AvroValue& v, const Init& init) {
  const AvroValue::Entries& fields = *v.as_entries();
  if (init.kind() == Init::Kind::Int) {
    const AvroValue::Bytes* bytes = fields.size() == 1 ? fields[0].value.as_bytes() : nullptr;
    if (bytes == nullptr) return raise(PyExc_ValueError, "unrecognised record type");
    return PythonRecord(PythonRecord::Int{*bytes});
  }
  if (init.kind() != Init::Kind::Record) return raise(PyExc_ValueError, "unrecognised record type");
  const Init::Record& record = *init.record();
  PythonRecord::Entries out;
  out.reserve(fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const Init::Field* field = record.find(fields[i].name, i);
    if (field == nullptr) {
      PyErr_Format(PyExc_TypeError, "Unrecognised field '%s'", fields[i].name.c_str());
      return std::nullopt;
    }
    std::optional<PythonRecord> r = from_avro(fields[i].value, field->initialiser);
    if (!r) return std::nullopt;
    out.push_back({fields[i].name, std::move(*r)});
  }
  return PythonRecord(PythonRecord::Record{PyRef::borrow(record.dataclass.get()), std::move(out)});
}

std::optional<PythonRecord> from_avro_inner(const AvroValue& v, const Init& init) {
  switch (v.kind()) {
    case ValueKind::Null:
      return PythonRecord(PythonRecord::None{});
    case ValueKind::Boolean:
      return PythonRecord(*v.as_bool());
    case ValueKind::Int:
      return PythonRecord(
          PythonRecord::Int{big_endian(static_cast<std::uint32_t>(*v.as_int()), 4)});
    case ValueKind::Long:
      return PythonRecord(
          PythonRecord::Int{big_endian(static_cast<std::uint64_t>(*v.as_long()), 8)});
    case ValueKind::Float:
      return PythonRecord(static_cast<double>(*v.as_float()));
    case ValueKind::Double:
      return PythonRecord(*v.as_double());
    case ValueKind::Bytes:
    case ValueKind::Fixed:
      return PythonRecord(PythonRecord::Bytes{*v.as_bytes()});
    case ValueKind::String:
      return PythonRecord(*v.as_string());
    case ValueKind::Enum:
      return PythonRecord(v.as_enum()->symbol);
    case ValueKind::Union:
      return from_avro(*v.as_union()->value, init);
    case ValueKind::Array: {
      if (init.kind() != Init::Kind::Array) return raise(PyExc_ValueError, "schema mismatch");
      const std::vector<AvroValue>& in = *v.as_array();
      std::vector<PythonRecord> items;
      items.reserve(in.size());
      for (const AvroValue& item : in) {
        std::optional<PythonRecord> r = from_avro(item, *init.element());
        if (!r) return std::nullopt;
        items.push_back(std::move(*r));
      }
      return PythonRecord(PythonRecord::Array{std::move(items)});
    }
    case ValueKind::Map: {
      if (init.kind() != Init::Kind::Map) return raise(PyExc_ValueError, "schema mismatch");
      PythonRecord::Entries entries;
      if (!entries_from_avro(*v.as_entries(), *init.element(), entries)) return std::nullopt;
      return PythonRecord(PythonRecord::Map{std::move(entries)});
    }
    case ValueKind::Record:
      return record_from_avro(v, init);
    case ValueKind::TimestampMillis: {
      const std::int64_t millis = *v.as_long();
      std::optional<avro::DateTime> instant = avro::DateTime::from_millis(millis);
      if (!instant) {
        PyErr_Format(PyExc_ValueError, "%lld out-of-range", static_cast<long long>(millis));
        return std::nullopt;
      }
      return PythonRecord(*instant);
    }
    case ValueKind::Date:
      return raise(PyExc_NotImplementedError, "date");
    case ValueKind::Decimal:
      return raise(PyExc_NotImplementedError, "decimal");
    case ValueKind::TimeMillis:
      return raise(PyExc_NotImplementedError, "time millis");
    case ValueKind::TimeMicros:
      return raise(PyExc_NotImplementedError, "time micros");
    case ValueKind::TimestampMicros:
      return raise(PyExc_NotImplementedError, "timestamp micros");
    case ValueKind::LocalTimestampMillis:
      return raise(PyExc_NotImplementedError, "local timestamp millis");
    case ValueKind::LocalTimestampMicros:
      return raise(PyExc_NotImplementedError, "local timestamp micros");
    case ValueKind::Duration:
      return raise(PyExc_NotImplementedError, "duration");
    case ValueKind::Uuid:
      return raise(PyExc_NotImplementedError, "uuid");
  }
  return raise(PyExc_SystemError, "unknown Avro value kind");
}

std::optional<PythonRecord> from_avro(const AvroValue& v, const Init& init) {
  NestingGuard nesting(" while converting a stored value");
  if (!nesting) return std::nullopt;
  return from_avro_inner(v, init);
}

// Conversion 4: PythonRecord -> Python object.
PyRef int_object(const ByteString& b) {
  if (b.size() <= 8) {
    std::uint64_t bits = !b.empty() && (b[0] & 0x80) != 0 ? ~std::uint64_t{0} : 0;
    for (std::uint8_t byte : b) bits = (bits << 8) | byte;
    return PyRef::steal(PyLong_FromLongLong(static_cast<long long>(bits)));
  }
  PyRef bytes = PyRef::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()),
                                                       static_cast<Py_ssize_t>(b.size())));
  if (!bytes) return {};
  return call_big_signed(reinterpret_cast<PyObject*>(&PyLong_Type), "from_bytes", bytes.get());
}

PyRef datetime_object(const avro::DateTime& t) {
  if (!datetime_api()) return {};
  return PyRef::steal(PyDateTimeAPI->DateTime_FromDateAndTime(
      t.year(), static_cast<int>(t.month()), static_cast<int>(t.day()), static_cast<int>(t.hour()),
      static_cast<int>(t.minute()), static_cast<int>(t.second()),
      static_cast<int>(t.nanos() / 1000), PyDateTime_TimeZone_UTC, PyDateTimeAPI->DateTimeType));
}

// A new dict of the converted entries; empty with an error set on failure.
PyRef dict_object(const PythonRecord::Entries& entries) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return {};
  for (const PythonRecord::Entry& e : entries) {
    PyRef key = PyRef::steal(to_py_str(e.name));
    if (!key) return {};
    PyRef value = to_python_object(e.value);
    if (!value) return {};
    if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return {};
  }
  return dict;
}

struct ToObject {
  PyRef operator()(const PythonRecord::None&) const { return PyRef::borrow(Py_None); }
  PyRef operator()(bool b) const { return PyRef::borrow(b ? Py_True : Py_False); }
  PyRef operator()(const PythonRecord::Int& i) const { return int_object(i.bytes); }
  PyRef operator()(double d) const { return PyRef::steal(PyFloat_FromDouble(d)); }
  PyRef operator()(const PythonRecord::Bytes& b) const {
    return PyRef::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.bytes.data()),
                                                  static_cast<Py_ssize_t>(b.bytes.size())));
  }
  PyRef operator()(const std::string& s) const { return PyRef::steal(to_py_str(s)); }
  PyRef operator()(const avro::DateTime& t) const { return datetime_object(t); }
  PyRef operator()(const PythonRecord::Map& m) const { return dict_object(m.entries); }
  PyRef operator()(const PythonRecord::Array& a) const {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(a.items.size())));
    if (!list) return {};
    for (std::size_t i = 0; i < a.items.size(); ++i) {
      PyRef item = to_python_object(a.items[i]);
      if (!item) return {};
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
    }
    return list;
  }
  PyRef operator()(const PythonRecord::Record& r) const {
    PyRef kwargs = dict_object(r.fields);
    if (!kwargs) return {};
    PyRef no_args = PyRef::steal(PyTuple_New(0));
    if (!no_args) return {};
    return PyRef::steal(PyObject_Call(r.dataclass.get(), no_args.get(), kwargs.get()));
  }
};

// Conversion 2: PythonRecord -> AvroValue.
AvroValue::Entries avro_entries(PythonRecord::Entries entries) {
  AvroValue::Entries out;
  out.reserve(entries.size());
  for (PythonRecord::Entry& e : entries) {
    out.push_back({std::move(e.name), to_avro_value(std::move(e.value))});
  }
  return out;
}

struct ToAvro {
  AvroValue operator()(PythonRecord::None) const { return AvroValue::null(); }
  AvroValue operator()(bool b) const { return AvroValue::boolean(b); }
  AvroValue operator()(PythonRecord::Int& i) const {
    AvroValue::Entries fields;
    fields.push_back({std::string(kIntFieldName), AvroValue::bytes(std::move(i.bytes))});
    return AvroValue::record(std::move(fields));
  }
  AvroValue operator()(double d) const { return AvroValue::double_(d); }
  AvroValue operator()(PythonRecord::Bytes& b) const {
    return AvroValue::bytes(std::move(b.bytes));
  }
  AvroValue operator()(std::string& s) const { return AvroValue::string(std::move(s)); }
  AvroValue operator()(const avro::DateTime& t) const {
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

avro::AvroValue to_avro_value(PythonRecord record) { return std::visit(ToAvro{}, record.value()); }

std::optional<PythonRecord> python_record_from_avro(const avro::AvroValue& value,
                                                    const PythonSchemaInitialiser& initialiser) {
  return from_avro(value, initialiser);
}

PyRef to_python_object(const PythonRecord& record) {
  NestingGuard nesting(" while converting a stored value to a Python object");
  if (!nesting) return {};
  return std::visit(ToObject{}, record.value());
}

}  // namespace vando::py
