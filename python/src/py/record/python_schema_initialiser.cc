/*
 * Turns a Python type annotation into a tree of PythonSchemaInitialiser nodes, and such a tree
 * into an Avro schema. Extractor walks the annotation recursively and keeps a copy of each
 * finished dataclass tree, which later uses of the same class clone. A field's type is extracted
 * before its default, because the default is tested against the Avro schema of that type;
 * avro_schema_of therefore also runs during extraction. Record nodes hold a reference to their
 * dataclass, which traverse reports to the garbage collector. The derived schema spells out a
 * dataclass in full at each use, and schema_new de-duplicates it afterwards.
 */
#include "py/record/python_schema_initialiser.h"

#include <string_view>
#include <utility>

#include "py/record/conversion_error.h"
#include "py/record/int_schema.h"
#include "py/record/nesting_guard.h"
#include "py/record/python_record.h"
#include "vando/avro/default_value.h"
#include "vando/avro/json_encoding.h"
#include "vando/avro/named_types.h"

namespace vando::py {

using Kind = PythonSchemaInitialiser::Kind;

PythonSchemaInitialiser PythonSchemaInitialiser::map(PythonSchemaInitialiser values) {
  PythonSchemaInitialiser out(Kind::Map);
  // Held by pointer, since a node cannot contain another node by value.
  out.element_ = std::make_unique<PythonSchemaInitialiser>(std::move(values));
  return out;
}

PythonSchemaInitialiser PythonSchemaInitialiser::array(PythonSchemaInitialiser items) {
  PythonSchemaInitialiser out(Kind::Array);
  out.element_ = std::make_unique<PythonSchemaInitialiser>(std::move(items));
  return out;
}

PythonSchemaInitialiser PythonSchemaInitialiser::record(Record record) {
  PythonSchemaInitialiser out(Kind::Record);
  out.record_ = std::make_unique<Record>(std::move(record));
  return out;
}

PythonSchemaInitialiser::~PythonSchemaInitialiser() = default;

// A deep copy: the children are owned through unique_ptr, so nothing but the dataclass objects is
// shared between the two trees.
PythonSchemaInitialiser PythonSchemaInitialiser::clone() const {
  switch (kind_) {
    case Kind::Map:
      return map(element_->clone());
    case Kind::Array:
      return array(element_->clone());
    case Kind::Record: {
      std::vector<Field> fields;
      fields.reserve(record_->fields.size());
      for (const Field& f : record_->fields) {
        fields.push_back(Field{f.name, f.initialiser.clone(), f.default_value});
      }
      // Going through the constructor builds a new index over the copied names; a copied index
      // would still view the strings of the source. The cached name tuple is not carried over and
      // is made again on demand.
      return record(Record(record_->name, record_->doc, std::move(fields),
                           PyRef::borrow(record_->dataclass.get())));
    }
    default:
      // The remaining kinds carry no element or record, so the kind is the whole node.
      return PythonSchemaInitialiser(kind_);
  }
}

int PythonSchemaInitialiser::traverse(visitproc visit, void* arg) const {
  if (element_) return element_->traverse(visit, arg);
  if (record_) {
    // Py_VISIT returns from this function when the visitor gives a nonzero result. Each record
    // node owns one reference and reports it once, so a dataclass used twice in the tree is
    // visited twice, matching its two references.
    Py_VISIT(record_->dataclass.get());
    for (const Field& f : record_->fields) {
      if (int r = f.initialiser.traverse(visit, arg)) return r;
    }
  }
  return 0;
}

PythonSchemaInitialiser::Record::Record(avro::Name name, std::string doc, std::vector<Field> fields,
                                        PyRef dataclass)
    : name(std::move(name)),
      doc(std::move(doc)),
      fields(std::move(fields)),
      dataclass(std::move(dataclass)) {
  // The keys view the names inside `fields`, whose elements never move afterwards (the vector is
  // not changed once built, and moving it keeps its buffer).
  index_.reserve(this->fields.size());
  // `this->` matters here: the plain name is the constructor parameter, which has already been
  // moved from. If a name occurred twice, emplace would keep the first position.
  for (std::size_t i = 0; i < this->fields.size(); ++i) index_.emplace(this->fields[i].name, i);
}

const PythonSchemaInitialiser::Field* PythonSchemaInitialiser::Record::find(
    std::string_view name, std::size_t hint) const noexcept {
  // Saves the hash lookup when the caller goes through the fields in declaration order. With
  // fields a, b, c, find("b", 1) succeeds on this line, while find("c", 1) fails the comparison
  // and gets position 2 from the index. A wrong or too large hint costs time but does not change
  // the result.
  if (hint < fields.size() && fields[hint].name == name) return &fields[hint];
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &fields[it->second];
}

PyObject* PythonSchemaInitialiser::Record::field_names() const {
  // Returns a borrowed reference that lives as long as this Record. Filling the cache creates
  // Python objects, so the interpreter lock must be held.
  if (field_names_) return field_names_.get();
  PyRef names = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(fields.size())));
  if (!names) return nullptr;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    PyObject* name = PyUnicode_FromStringAndSize(fields[i].name.data(),
                                                 static_cast<Py_ssize_t>(fields[i].name.size()));
    // Dropping the half-filled tuple is fine, as its unset slots are null and tuple deallocation
    // skips them.
    if (name == nullptr) return nullptr;
    // Interned strings let a call match keyword names by pointer before it has to compare text.
    PyUnicode_InternInPlace(&name);
    // Takes over the reference to `name`, so it is not released here.
    PyTuple_SET_ITEM(names.get(), static_cast<Py_ssize_t>(i), name);
  }
  // Stored only once complete, so a failure above leaves the cache empty and the next call starts
  // afresh.
  field_names_ = std::move(names);
  return field_names_.get();
}

namespace {

// The attribute `attr` of the module `module` (imported if needed); null with an error set.
PyRef module_attr(const char* module, const char* attr) {
  PyRef m = PyRef::steal(PyImport_ImportModule(module));
  if (!m) return {};
  return PyRef::steal(PyObject_GetAttrString(m.get(), attr));
}

// The UTF-8 text of str(obj); nothing with an error set.
std::optional<std::string> str_of(PyObject* obj) {
  PyRef s = PyRef::steal(PyObject_Str(obj));
  if (!s) return std::nullopt;
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(s.get(), &size);
  if (text == nullptr) return std::nullopt;
  return std::string(text, static_cast<std::size_t>(size));
}

bool is_primitive_type_name(std::string_view s) {
  for (std::string_view p :
       {"null", "boolean", "int", "long", "float", "double", "bytes", "string"}) {
    if (s == p) return true;
  }
  return false;
}

constexpr const char* kNameRule = "letters, digits and underscores, not starting with a digit";

// The Avro record name of `dataclass` from its __name__; nothing with ValueError set when it is
// not a valid one.
std::optional<avro::Name> record_name(PyObject* dataclass) {
  // __name__ leaves out the enclosing scope: Outer.Inner is called "Inner", so two different
  // nested classes can arrive at the same Avro name.
  PyRef py_name = PyRef::steal(PyObject_GetAttrString(dataclass, "__name__"));
  if (!py_name) return std::nullopt;
  std::optional<std::string> text = str_of(py_name.get());
  if (!text) return std::nullopt;
  Result<avro::Name> name = avro::Name::resolve(*text, {});
  if (!name) {
    PyErr_Format(PyExc_ValueError, "dataclass %R: '%s' is not a valid Avro record name (%s)",
                 dataclass, text->c_str(), kNameRule);
    return std::nullopt;
  }
  // Unqualified, a primitive's name would shadow the primitive and could not be read back.
  if (name->space().empty() && is_primitive_type_name(name->name())) {
    PyErr_Format(PyExc_ValueError,
                 "dataclass %R: '%s' is not a valid Avro record name (it names an Avro "
                 "primitive type)",
                 dataclass, text->c_str());
    return std::nullopt;
  }
  return std::move(*name);
}

// The default of a field in Avro's JSON default form, when `value` converts under `schema`.
// Nothing (and no error) when it does not; a Python error set only for an exception that is not
// an Exception (KeyboardInterrupt, VANDOPyError, ...), which the caller must pass on.
std::optional<avro::JsonValue> default_json(PyObject* value, const avro::Schema& schema) {
  // The default has to pass three steps: become a PythonRecord, be written as JSON under the
  // field's schema, and be read back from that JSON. For `x: str = None`, null does not fit a
  // string schema, so the result is empty and no error is set.
  std::optional<PythonRecord> record = python_record_from_object(value);
  if (!record) {
    if (PyErr_ExceptionMatches(PyExc_Exception)) PyErr_Clear();
    return std::nullopt;
  }
  Result<avro::JsonValue> json =
      avro::value_to_avro_json(to_avro_value(std::move(*record)), schema);
  if (!json) return std::nullopt;
  // Keep only what a reader of the stored declaration accepts back as this field's default
  // (the JSON default form has no NaN or infinities, for instance).
  if (!avro::value_from_default(*json, schema, avro::collect_named_types(schema))) {
    return std::nullopt;
  }
  return std::move(*json);
}

class Extractor {
 public:
  std::optional<PythonSchemaInitialiser> extract(PyObject* a) {
    // Nested annotations come back through extract, so each level counts here. This is also what
    // stops a dataclass that reaches itself through its field types, since seen_ knows a class
    // only after all its fields are done.
    NestingGuard nesting(" while converting a type annotation");
    if (!nesting) return std::nullopt;
    return extract_inner(a);
  }

 private:
  std::optional<PythonSchemaInitialiser> extract_inner(PyObject* a) {
    // Only the object None means Null; type(None) is an ordinary class, which falls through to
    // extract_dataclass and is refused.
    if (a == Py_None) return PythonSchemaInitialiser(Kind::Null);

    PyRef get_origin = module_attr("typing", "get_origin");
    if (!get_origin) return std::nullopt;
    PyRef origin = PyRef::steal(PyObject_CallOneArg(get_origin.get(), a));
    if (!origin) return std::nullopt;
    // Tested before PyType_Check because list[int] is an alias object and not a type. A bare
    // `list` has no origin, passes as a type and is refused in extract_dataclass.
    if (origin.get() != Py_None) {
      if (origin.get() == reinterpret_cast<PyObject*>(&PyList_Type)) return extract_list(a);
      if (origin.get() == reinterpret_cast<PyObject*>(&PyDict_Type)) return extract_dict(a);
      // Any other origin (tuple, set, Union, ...) is judged on `a` itself below.
    }

    if (!PyType_Check(a)) return not_a_schema(a);
    auto* cls = reinterpret_cast<PyTypeObject*>(a);
    // Must precede the int test, since bool is a subclass of int. These tests accept subclasses,
    // so an IntEnum class gives Int, and its stored values come back as plain int.
    if (PyType_IsSubtype(cls, &PyBool_Type)) return PythonSchemaInitialiser(Kind::Boolean);
    if (PyType_IsSubtype(cls, &PyLong_Type)) return PythonSchemaInitialiser(Kind::Int);
    if (PyType_IsSubtype(cls, &PyFloat_Type)) return PythonSchemaInitialiser(Kind::Float);
    if (PyType_IsSubtype(cls, &PyBytes_Type)) return PythonSchemaInitialiser(Kind::Bytes);
    if (PyType_IsSubtype(cls, &PyUnicode_Type)) return PythonSchemaInitialiser(Kind::String);
    PyRef datetime = module_attr("datetime", "datetime");
    if (!datetime) return std::nullopt;
    // datetime is a subclass of date and not the reverse, so a `date` annotation does not match
    // here and is refused as a non-dataclass.
    if (PyType_Check(datetime.get()) &&
        PyType_IsSubtype(cls, reinterpret_cast<PyTypeObject*>(datetime.get()))) {
      return PythonSchemaInitialiser(Kind::DateTime);
    }
    return extract_dataclass(a);
  }

  // TypeError: `a` is not an annotation this module stores.
  static std::nullopt_t not_a_schema(PyObject* a) {
    set_object_conversion_error(a, "Schema");
    return std::nullopt;
  }

  static std::nullopt_t type_error(const char* text) {
    PyErr_SetString(PyExc_TypeError, text);
    return std::nullopt;
  }

  // typing.get_args(a) as a tuple.
  static PyRef type_args(PyObject* a) {
    PyRef get_args = module_attr("typing", "get_args");
    if (!get_args) return {};
    PyRef args = PyRef::steal(PyObject_CallOneArg(get_args.get(), a));
    // The callers use PyTuple_GET_SIZE and PyTuple_GET_ITEM, which do not check the type of their
    // argument.
    if (args && !PyTuple_Check(args.get())) {
      PyErr_SetString(PyExc_TypeError, "typing.get_args() did not return a tuple");
      return {};
    }
    return args;
  }

  std::optional<PythonSchemaInitialiser> extract_list(PyObject* a) {
    PyRef args = type_args(a);
    if (!args) return std::nullopt;
    Py_ssize_t n = PyTuple_GET_SIZE(args.get());
    // Reached by typing.List without arguments, whose origin is list but whose argument tuple is
    // empty.
    if (n == 0) return type_error("list type missing element type");
    if (n > 1) return type_error("list type has more than 1 element type");
    // The element is borrowed from `args`, which stays alive until the nested extraction returns.
    std::optional<PythonSchemaInitialiser> items = extract(PyTuple_GET_ITEM(args.get(), 0));
    if (!items) return std::nullopt;
    return PythonSchemaInitialiser::array(std::move(*items));
  }

  std::optional<PythonSchemaInitialiser> extract_dict(PyObject* a) {
    PyRef args = type_args(a);
    if (!args) return std::nullopt;
    Py_ssize_t n = PyTuple_GET_SIZE(args.get());
    if (n == 0) return type_error("dict type missing key and value types");
    if (n == 1) return type_error("dict type missing value type");
    if (n > 2) return type_error("dict type has too many type arguments (should be 2)");
    // Avro map keys are strings. The key type is compared by identity, so a subclass of str is
    // refused here although it would be accepted as the value type.
    if (PyTuple_GET_ITEM(args.get(), 0) != reinterpret_cast<PyObject*>(&PyUnicode_Type)) {
      return type_error("dict type has non-string key-type");
    }
    std::optional<PythonSchemaInitialiser> values = extract(PyTuple_GET_ITEM(args.get(), 1));
    if (!values) return std::nullopt;
    return PythonSchemaInitialiser::map(std::move(*values));
  }

  std::optional<PythonSchemaInitialiser> extract_dataclass(PyObject* a) {
    // A dataclass met before in this annotation gives the same tree again (and its default
    // factories are not called twice, which could make its two definitions differ).
    for (const auto& [cls, done] : seen_) {
      // Matched by identity of the class object. In a dataclass with two fields of type P, the
      // first field extracts P and the second gets a clone.
      if (cls == a) return done.clone();
    }
    PyRef fields_fn = module_attr("dataclasses", "fields");
    if (!fields_fn) return std::nullopt;
    // Comes before the name check, so a class that is no dataclass gets the conversion TypeError
    // and not a complaint about its name.
    PyRef fields = PyRef::steal(PyObject_CallOneArg(fields_fn.get(), a));
    if (!fields) {
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) return std::nullopt;
      PyErr_Clear();
      return not_a_schema(a);
    }
    std::optional<avro::Name> name = record_name(a);
    if (!name) return std::nullopt;
    // The dataclass decorator supplies a signature such as "P(x: int)" when the class has no
    // docstring, and that text then becomes the record's doc.
    PyRef py_doc = PyRef::steal(PyObject_GetAttrString(a, "__doc__"));
    if (!py_doc) return std::nullopt;
    std::optional<std::string> doc = str_of(py_doc.get());
    if (!doc) return std::nullopt;
    // Fields without a default hold this sentinel. It has to be compared by identity, because None
    // is itself a possible default.
    PyRef missing = module_attr("dataclasses", "MISSING");
    if (!missing) return std::nullopt;

    PyRef iter = PyRef::steal(PyObject_GetIter(fields.get()));
    if (!iter) return std::nullopt;
    std::vector<PythonSchemaInitialiser::Field> out;
    while (PyRef field = PyRef::steal(PyIter_Next(iter.get()))) {
      std::optional<PythonSchemaInitialiser::Field> f =
          extract_field(a, field.get(), missing.get());
      if (!f) return std::nullopt;
      out.push_back(std::move(*f));
    }
    // The loop ends on a null from PyIter_Next, which may mean the end or an exception raised on
    // the way.
    if (PyErr_Occurred()) return std::nullopt;

    PythonSchemaInitialiser record =
        PythonSchemaInitialiser::record(PythonSchemaInitialiser::Record(
            std::move(*name), std::move(*doc), std::move(out), PyRef::borrow(a)));
    // A clone is kept because `record` itself goes to the caller. Registering the class only now
    // means that seen_ holds complete trees only.
    seen_.emplace_back(a, record.clone());
    return record;
  }

  std::optional<PythonSchemaInitialiser::Field> extract_field(PyObject* dataclass, PyObject* field,
                                                              PyObject* missing) {
    PyRef py_name = PyRef::steal(PyObject_GetAttrString(field, "name"));
    if (!py_name) return std::nullopt;
    std::optional<std::string> name = str_of(py_name.get());
    if (!name) return std::nullopt;
    // Python allows identifiers that Avro does not, such as `é`, so a legal dataclass field can
    // still fail here.
    if (!avro::is_valid_name(*name)) {
      PyErr_Format(PyExc_ValueError, "dataclass %R: field '%s' is not a valid Avro field name (%s)",
                   dataclass, name->c_str(), kNameRule);
      return std::nullopt;
    }
    PyRef type = PyRef::steal(PyObject_GetAttrString(field, "type"));
    if (!type) return std::nullopt;
    // The type is taken as the field holds it, and names in strings are not resolved: a string
    // annotation such as "int" is a str object, not a class, and fails with TypeError.
    std::optional<PythonSchemaInitialiser> initialiser = extract(type.get());
    if (!initialiser) return std::nullopt;

    std::optional<avro::JsonValue> default_value;
    PyRef value = PyRef::steal(PyObject_GetAttrString(field, "default"));
    if (!value) return std::nullopt;
    // dataclasses refuses a field that has both a default and a factory, so the factory matters
    // only when there is no default.
    if (value.get() == missing) {
      PyRef factory = PyRef::steal(PyObject_GetAttrString(field, "default_factory"));
      if (!factory) return std::nullopt;
      // Runs the user's factory once and uses its result as the schema's default. An empty PyRef
      // means either that there is no factory or that the call raised, which the next line tells
      // apart.
      value = factory.get() == missing ? PyRef() : PyRef::steal(PyObject_CallNoArgs(factory.get()));
      if (!value && PyErr_Occurred()) return std::nullopt;
    }
    // A default of None is a non-null reference to the None object, so it enters this branch; only
    // a field with no default at all skips it.
    if (value) {
      default_value = default_json(value.get(), avro_schema_of(*initialiser));
      // default_json returns empty both for an unusable default and for an exception to pass on.
      // In the first case no error is set, and the field is declared without a default.
      if (PyErr_Occurred()) return std::nullopt;
    }
    return PythonSchemaInitialiser::Field{std::move(*name), std::move(*initialiser),
                                          std::move(default_value)};
  }

  // The dataclasses extracted so far, each with a tree of its own (holding its own references,
  // so the keys stay valid).
  std::vector<std::pair<PyObject*, PythonSchemaInitialiser>> seen_;
};

}  // namespace

std::optional<PythonSchemaInitialiser> extract_initialiser(PyObject* annotation) {
  // Each call gets its own Extractor, so seen_ lasts for one annotation and default factories run
  // again for the next.
  return Extractor().extract(annotation);
}

// Recursion follows the tree, so a dataclass used by two fields is written out in full twice. That
// is enough for default_json, which needs only the schema of one field.
avro::Schema avro_schema_of(const PythonSchemaInitialiser& initialiser) {
  switch (initialiser.kind()) {
    case Kind::Null:
      return avro::Schema::null();
    case Kind::Boolean:
      return avro::Schema::boolean();
    case Kind::Int:
      // The schema of the one-field bytes record, the form in which to_avro_value writes integers.
      return python_int_schema();
    case Kind::Float:
      return avro::Schema::double_();
    case Kind::Bytes:
      return avro::Schema::bytes();
    case Kind::String:
      return avro::Schema::string();
    case Kind::DateTime:
      // Millisecond precision, so the finer digits of a Python datetime do not survive storage.
      return avro::Schema::timestamp_millis();
    case Kind::Map:
      return avro::MapSchema(avro_schema_of(*initialiser.element()));
    case Kind::Array:
      return avro::ArraySchema(avro_schema_of(*initialiser.element()));
    case Kind::Record: {
      const PythonSchemaInitialiser::Record& r = *initialiser.record();
      avro::RecordSchema record{.name = r.name, .doc = r.doc, .aliases = {}, .fields = {}};
      record.fields.reserve(r.fields.size());
      for (const PythonSchemaInitialiser::Field& f : r.fields) {
        // Order Ignore leaves the field out of Avro's sort order. An empty default_value makes the
        // field one without a default, which differs from a default of JSON null.
        record.fields.push_back(avro::RecordField{
            .name = f.name,
            .doc = std::nullopt,
            .type = avro_schema_of(f.initialiser),
            .default_value = f.default_value,
            .order = avro::FieldOrder::Ignore,
            .aliases = {},
        });
      }
      return avro::Schema(std::move(record));
    }
  }
  return avro::Schema::null();  // not reached: every kind is handled above
}

}  // namespace vando::py
