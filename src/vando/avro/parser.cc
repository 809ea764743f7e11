/*
 * Turns a schema declaration into a Schema in two passes. Parser first walks the JSON value depth
 * first, entering each named type in a set before its body is read, so that later text, and the
 * body itself, can refer to it by name. check_defaults() then walks the finished schema and
 * converts every field default against its type, using a table of the definitions. JSON text and
 * other readers are first read into a JsonValue and then take the same path, and the first error
 * ends the work.
 */
#include "vando/avro/parser.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vando/avro/json_to_value.h"
#include "vando/avro/named_types.h"
#include "vando/avro/schema_error.h"
#include "vando/format/binary_format.h"

namespace vando::avro {

namespace {

using Kind = SchemaError::Kind;

// fmt::format_string ties the text to the argument types, so a placeholder that does not fit its
// argument fails to compile.
template <class... Args>
std::unexpected<VANDOError> error(Kind kind, fmt::format_string<Args...> text, Args&&... args) {
  return fail(SchemaError(kind, fmt::format(text, std::forward<Args>(args)...)));
}

// The largest size, precision or scale accepted (sizes of fixed, digits of decimals).
constexpr std::int64_t kMaxCount = std::numeric_limits<std::int32_t>::max();

// Matches exact spellings only. An empty result is no error: callers go on to try the complex
// types or a defined name, and define() uses it to spot names that would shadow a primitive.
std::optional<Schema> primitive(std::string_view type) {
  if (type == "null") return Schema::null();
  if (type == "boolean") return Schema::boolean();
  if (type == "int") return Schema::int_();
  if (type == "long") return Schema::long_();
  if (type == "float") return Schema::float_();
  if (type == "double") return Schema::double_();
  if (type == "bytes") return Schema::bytes();
  if (type == "string") return Schema::string();
  return std::nullopt;
}

// The most decimal digits a two's-complement number of `size` bytes always holds:
// floor(log10(2^(8 * size - 1) - 1)), which equals floor((8 * size - 1) * log10(2)) because no
// power of two next to it is a power of ten.
std::int64_t max_fixed_precision(std::size_t size) {
  // The formula would give -1 here. With 0, decimal_of() refuses every precision, since it wants
  // at least 1.
  if (size == 0) return 0;
  // For 2 bytes, 15 * 0.30103 = 4.5 gives 4 digits: the largest value is 32767, so 9999 fits but
  // 99999 does not. For 16 bytes, 127 * 0.30103 = 38.2 gives 38.
  double digits = std::floor((8.0 * static_cast<double>(size) - 1.0) * std::log10(2.0));
  // A size of 1,000,000,000 bytes works out at about 2.4 billion digits, so the result is capped
  // at kMaxCount.
  return digits >= static_cast<double>(kMaxCount) ? kMaxCount : static_cast<std::int64_t>(digits);
}

// The precision and scale of a decimal declared by `o`, or none when they are invalid (the
// logical type is then ignored).
std::optional<DecimalSchema> decimal_of(const JsonValue& o, std::int64_t max_precision) {
  const JsonValue* p = o.find("precision");
  std::optional<std::int64_t> precision = p ? p->as_int() : std::nullopt;
  // Precision is required. One written as 5.0 is floating point, for which as_int() gives nothing,
  // so it is invalid too.
  if (!precision || *precision < 1 || *precision > max_precision) return std::nullopt;
  std::int64_t scale = 0;
  // A missing scale means 0, but one that is present must be an integer from 0 to the precision:
  // precision 4 with scale 5 is invalid.
  if (const JsonValue* s = o.find("scale")) {
    std::optional<std::int64_t> v = s->as_int();
    if (!v || *v < 0 || *v > *precision) return std::nullopt;
    scale = *v;
  }
  // Both casts keep the value, because callers pass a max_precision of at most kMaxCount. The last
  // member stays empty for a decimal on bytes; fixed() fills it in for one on a fixed.
  return DecimalSchema{static_cast<std::uint32_t>(*precision), static_cast<std::uint32_t>(scale),
                       std::nullopt};
}

// The logical type named by `o`, or empty when there is none (or it is not a string).
std::string_view logical_type_of(const JsonValue& o) {
  // The view returned points into the string held by `o`, so it must not outlive `o`.
  const JsonValue* lt = o.find("logicalType");
  const std::string* s = lt ? lt->as_string() : nullptr;
  return s ? std::string_view(*s) : std::string_view();
}

// A primitive declared as an object, with the logical types it may carry.
Schema with_logical_type(Schema base, const JsonValue& o) {
  std::string_view lt = logical_type_of(o);
  if (lt.empty()) return base;
  // A logical type counts only on its own base type. An unknown or misplaced one is no error and
  // leaves the plain primitive: "date" on a long is just a long.
  switch (base.kind()) {
    case SchemaKind::Int:
      if (lt == "date") return Schema::date();
      if (lt == "time-millis") return Schema::time_millis();
      return base;
    case SchemaKind::Long:
      if (lt == "time-micros") return Schema::time_micros();
      if (lt == "timestamp-millis") return Schema::timestamp_millis();
      if (lt == "timestamp-micros") return Schema::timestamp_micros();
      if (lt == "local-timestamp-millis") return Schema::local_timestamp_millis();
      if (lt == "local-timestamp-micros") return Schema::local_timestamp_micros();
      return base;
    case SchemaKind::String:
      if (lt == "uuid") return UuidSchema{};
      return base;
    case SchemaKind::Bytes:
      if (lt == "decimal") {
        // Bytes have no set length, so only kMaxCount limits the precision. An invalid decimal
        // falls through to plain bytes.
        if (auto d = decimal_of(o, kMaxCount)) return *d;
      }
      return base;
    default:
      return base;
  }
}

// "record 'x.Foo'", used in error texts.
std::string describe_named(std::string_view what, const Name& name) {
  return fmt::format("{} '{}'", what, name.fullname());
}

// An optional string attribute; JSON null counts as absent.
Result<std::optional<std::string>> optional_string(const JsonValue& o, std::string_view key,
                                                   std::string_view context) {
  const JsonValue* v = o.find(key);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (const std::string* s = v->as_string()) return std::optional<std::string>(*s);
  return error(Kind::InvalidAttribute, "attribute '{}' of {} must be a string, found {}", key,
               context, v->description());
}

// The strings of an optional array attribute ("aliases", "symbols").
Result<std::vector<std::string>> string_list(const JsonValue& o, std::string_view key,
                                             std::string_view context) {
  std::vector<std::string> out;
  const JsonValue* v = o.find(key);
  if (!v) return out;
  // Unlike in optional_string(), a JSON null is an error here; only a missing key gives the empty
  // list.
  const JsonValue::Array* a = v->as_array();
  if (!a) {
    return error(Kind::InvalidAttribute,
                 "attribute '{}' of {} must be an array of strings, found {}", key, context,
                 v->description());
  }
  for (const JsonValue& e : *a) {
    const std::string* s = e.as_string();
    if (!s) {
      return error(Kind::InvalidAttribute,
                   "attribute '{}' of {} must be an array of strings, found {} in it", key, context,
                   e.description());
    }
    out.push_back(*s);
  }
  return out;
}

// ---------------------------------------------------------------- defaults

// Checks every field default of the records in `s`.
Result<void> check_defaults(const Schema& s, const NamedTypes& types) {
  // References fall to the default case and are not followed. That ends the walk on recursive
  // schemas and skips nothing, as each definition is checked where it stands.
  switch (s.kind()) {
    case SchemaKind::Array:
      return check_defaults(s.get_if<ArraySchema>()->items(), types);
    case SchemaKind::Map:
      return check_defaults(s.get_if<MapSchema>()->values(), types);
    case SchemaKind::Union:
      for (const Schema& b : s.get_if<UnionSchema>()->branches()) {
        VANDO_TRY(check_defaults(b, types));
      }
      return {};
    case SchemaKind::Record: {
      const RecordSchema& r = *s.get_if<RecordSchema>();
      for (const RecordField& f : r.fields) {
        if (f.default_value) {
          // Checked by converting it, as every reader of the field will.
          Result<AvroValue, JsonMismatch> value =
              json_to_value(*f.default_value, f.type, types, JsonForm::FieldDefault);
          // Only success matters here: the converted value is dropped and the field keeps its
          // default as JSON.
          if (!value) {
            return error(Kind::InvalidDefault, "invalid default for field '{}' of record '{}': {}",
                         f.name, r.name.fullname(), value.error().reason);
          }
        }
        // Needed whether or not this field has a default, since records inside its type may have
        // defaults of their own.
        VANDO_TRY(check_defaults(f.type, types));
      }
      return {};
    }
    default:
      return {};
  }
}

// ---------------------------------------------------------------- parser

class Parser {
 public:
  Result<Schema> parse(const JsonValue& v, std::string_view space, int depth) {
    // The root is at depth 0, and each union branch, array item, map value and field type adds
    // one. Besides this recursion, the limit also bounds the later walks over the finished schema,
    // which nest the same way.
    if (depth >= kMaxSchemaDepth) {
      return error(Kind::TooDeep, "schema nested deeper than {} levels", kMaxSchemaDepth);
    }
    if (const std::string* s = v.as_string()) return type_name(*s, space);
    if (const JsonValue::Array* a = v.as_array()) {
      std::vector<Schema> branches;
      branches.reserve(a->size());
      // Branches are parsed in order with the same parser, so a type defined in one branch can be
      // named in the next.
      for (const JsonValue& b : *a) branches.push_back(VANDO_TRY(parse(b, space, depth + 1)));
      return Schema(VANDO_TRY(UnionSchema::make(std::move(branches))));
    }
    if (v.as_object()) return object(v, space, depth);
    return error(Kind::InvalidSchema,
                 "invalid schema: expected a type name, an object or an array, found {}",
                 v.description());
  }

 private:
  // A primitive, or a reference to a named type defined earlier.
  Result<Schema> type_name(std::string_view type, std::string_view space) {
    // Primitives win over defined names: "int" is the primitive even inside a namespace that
    // defines its own `int`, which must then be written with its full name.
    if (std::optional<Schema> p = primitive(type)) return *p;
    Result<Name> name = Name::resolve(type, space);
    if (!name) return error(Kind::InvalidName, "invalid type name '{}'", type);
    // The name may belong to a record whose fields are still being read, which is how a record
    // refers to itself. The reference holds just the name, not the definition.
    if (defined_.contains(name->fullname())) return Schema(RefSchema{std::move(*name)});
    // A simple name not defined in the enclosing namespace may be one of the null namespace.
    if (!space.empty() && type.find('.') == std::string_view::npos && defined_.contains(type)) {
      // Only the null namespace is tried, not the outer ones: inside "a.b", "Foo" can mean
      // "a.b.Foo" or "Foo", but not "a.Foo".
      return Schema(RefSchema{VANDO_TRY(Name::make(type))});
    }
    return error(Kind::UndefinedName, "undefined name '{}'", name->fullname());
  }

  Result<Schema> object(const JsonValue& o, std::string_view space, int depth) {
    const JsonValue* type = o.find("type");
    if (!type) return error(Kind::MissingAttribute, "missing attribute 'type' in schema object");
    const std::string* t = type->as_string();
    // A nested declaration such as {"type": {"type": "int"}} is refused here. In a record field
    // the same text is fine, because field() hands the value of its `type` to parse().
    if (!t) {
      return error(Kind::InvalidAttribute, "attribute 'type' must be a type name, found {}",
                   type->description());
    }
    if (std::optional<Schema> p = primitive(*t)) return with_logical_type(std::move(*p), o);
    if (*t == "record") return record(o, space, depth);
    if (*t == "enum") return enumeration(o, space);
    if (*t == "fixed") return fixed(o, space);
    if (*t == "array") {
      const JsonValue* items = o.find("items");
      if (!items) return error(Kind::MissingAttribute, "missing attribute 'items' in array");
      // Arrays and maps have no name, so their content stays in the enclosing namespace.
      return Schema(ArraySchema(VANDO_TRY(parse(*items, space, depth + 1))));
    }
    if (*t == "map") {
      const JsonValue* values = o.find("values");
      if (!values) return error(Kind::MissingAttribute, "missing attribute 'values' in map");
      return Schema(MapSchema(VANDO_TRY(parse(*values, space, depth + 1))));
    }
    // An object may also just name a defined type: {"type": "Foo"} is a reference to Foo, and its
    // other attributes are not looked at.
    return type_name(*t, space);
  }

  // Reads the name of a named type, checks it and records it as defined.
  Result<Name> define(const JsonValue& o, std::string_view space, std::string_view what) {
    const JsonValue* n = o.find("name");
    if (!n) return error(Kind::MissingAttribute, "missing attribute 'name' in {}", what);
    const std::string* text = n->as_string();
    if (!text) {
      return error(Kind::InvalidAttribute, "attribute 'name' of {} must be a string, found {}",
                   what, n->description());
    }
    std::optional<std::string> ns = VANDO_TRY(optional_string(o, "namespace", what));
    // A `namespace` attribute replaces the enclosing one even when it is empty: inside "a.b", name
    // "Foo" with namespace "" defines plain "Foo". With a dotted name neither is used.
    Name name = VANDO_TRY(Name::resolve(*text, ns ? std::string_view(*ns) : space));
    // A primitive type name cannot be defined without a namespace (it would shadow the
    // primitive); within a namespace it can, as the Python int record "VANDO.Python.int" is.
    if (primitive(name.name()) && name.space().empty()) {
      return error(Kind::InvalidName, "invalid name '{}': a primitive type name cannot name a {}",
                   name.fullname(), what);
    }
    // The name goes in before the body is parsed, so record() must call define() before it reads
    // any field, or a record could not refer to itself.
    if (!defined_.insert(name.fullname()).second) {
      return error(Kind::Redefinition, "name '{}' is already defined", name.fullname());
    }
    return name;
  }

  // The aliases of a named type, as full names relative to its namespace.
  Result<std::vector<Name>> aliases(const JsonValue& o, const Name& name,
                                    std::string_view context) {
    std::vector<Name> out;
    for (const std::string& a : VANDO_TRY(string_list(o, "aliases", context))) {
      // An alias without a dot takes the namespace of the type, not the one around it: for
      // "a.b.Foo", alias "Bar" becomes "a.b.Bar". Aliases are not added to defined_, so
      // type_name() does not find them.
      Result<Name> alias = Name::resolve(a, name.space());
      if (!alias) {
        return error(Kind::InvalidName, "invalid alias '{}' of {}", a, context);
      }
      out.push_back(std::move(*alias));
    }
    return out;
  }

  Result<Schema> record(const JsonValue& o, std::string_view space, int depth) {
    // The name comes first because the error context, the aliases and the namespace of the fields
    // all depend on it.
    RecordSchema r{VANDO_TRY(define(o, space, "record")), {}, {}, {}};
    std::string context = describe_named("record", r.name);
    r.doc = VANDO_TRY(optional_string(o, "doc", context));
    r.aliases = VANDO_TRY(aliases(o, r.name, context));
    const JsonValue* fields = o.find("fields");
    if (!fields) {
      return error(Kind::MissingAttribute, "missing attribute 'fields' in {}", context);
    }
    const JsonValue::Array* list = fields->as_array();
    if (!list) {
      return error(Kind::InvalidAttribute, "attribute 'fields' of {} must be an array, found {}",
                   context, fields->description());
    }
    std::set<std::string, std::less<>> names;
    for (const JsonValue& f : *list) {
      r.fields.push_back(VANDO_TRY(field(f, r.name, context, depth)));
      // The check comes after the field is parsed, so an error inside a repeated field is reported
      // before the repetition. An empty field list is accepted.
      if (!names.insert(r.fields.back().name).second) {
        return error(Kind::Duplicate, "duplicate field '{}' in {}", r.fields.back().name, context);
      }
    }
    return Schema(std::move(r));
  }

  Result<RecordField> field(const JsonValue& f, const Name& record, std::string_view context,
                            int depth) {
    if (!f.as_object()) {
      return error(Kind::InvalidAttribute, "a field of {} must be an object, found {}", context,
                   f.description());
    }
    const JsonValue* n = f.find("name");
    if (!n) {
      return error(Kind::MissingAttribute, "missing attribute 'name' in a field of {}", context);
    }
    const std::string* name = n->as_string();
    if (!name) {
      return error(Kind::InvalidAttribute,
                   "attribute 'name' of a field of {} must be a string, found {}", context,
                   n->description());
    }
    if (!is_valid_name(*name)) {
      return error(Kind::InvalidName, "invalid field name '{}' in {}", *name, context);
    }
    std::string field_context = fmt::format("field '{}' of {}", *name, context);
    RecordField out;
    out.name = *name;
    out.doc = VANDO_TRY(optional_string(f, "doc", field_context));
    const JsonValue* type = f.find("type");
    if (!type) {
      return error(Kind::MissingAttribute, "missing attribute 'type' in {}", field_context);
    }
    // Names in a field type resolve in the namespace of the record itself: within "a.b.R", "Foo"
    // is looked up first as "a.b.Foo", wherever R was declared.
    out.type = VANDO_TRY(parse(*type, record.space(), depth + 1));
    // Kept unconverted, since the type may refer to a record that is not finished yet. A default
    // of JSON null is stored as a default and differs from having none.
    if (const JsonValue* d = f.find("default")) out.default_value = *d;
    std::optional<std::string> order = VANDO_TRY(optional_string(f, "order", field_context));
    if (order) {
      if (*order == "ascending") {
        out.order = FieldOrder::Ascending;
      } else if (*order == "descending") {
        out.order = FieldOrder::Descending;
      } else if (*order == "ignore") {
        out.order = FieldOrder::Ignore;
      } else {
        return error(Kind::InvalidAttribute,
                     "invalid order '{}' of {}: expected 'ascending', 'descending' or 'ignore'",
                     *order, field_context);
      }
    }
    out.aliases = VANDO_TRY(string_list(f, "aliases", field_context));
    for (const std::string& a : out.aliases) {
      // Field aliases are simple names without a namespace, so a dotted one is refused, unlike the
      // aliases of a named type.
      if (!is_valid_name(a)) {
        return error(Kind::InvalidName, "invalid alias '{}' of {}", a, field_context);
      }
    }
    return out;
  }

  Result<Schema> enumeration(const JsonValue& o, std::string_view space) {
    EnumSchema e{VANDO_TRY(define(o, space, "enum")), {}, {}, {}, {}};
    std::string context = describe_named("enum", e.name);
    e.doc = VANDO_TRY(optional_string(o, "doc", context));
    e.aliases = VANDO_TRY(aliases(o, e.name, context));
    // string_list() returns an empty list for a missing key, so absence has to be caught first. An
    // empty array is accepted.
    if (!o.find("symbols")) {
      return error(Kind::MissingAttribute, "missing attribute 'symbols' in {}", context);
    }
    e.symbols = VANDO_TRY(string_list(o, "symbols", context));
    // The views point into e.symbols, which must not change while this set is in use.
    std::set<std::string_view> seen;
    for (const std::string& s : e.symbols) {
      if (!is_valid_name(s)) {
        return error(Kind::InvalidName, "invalid symbol '{}' in {}", s, context);
      }
      if (!seen.insert(s).second) {
        return error(Kind::Duplicate, "duplicate symbol '{}' in {}", s, context);
      }
    }
    if (const JsonValue* d = o.find("default")) {
      const std::string* s = d->as_string();
      // The set now holds every symbol, so it also serves to check the default. A JSON null is
      // refused here like any other value that is not a symbol.
      if (!s || !seen.contains(*s)) {
        return error(Kind::InvalidDefault,
                     "invalid default of {}: expected one of its symbols, found {}", context,
                     d->description());
      }
      e.default_symbol = *s;
    }
    return Schema(std::move(e));
  }

  Result<Schema> fixed(const JsonValue& o, std::string_view space) {
    FixedSchema f{VANDO_TRY(define(o, space, "fixed")), {}, {}, 0};
    std::string context = describe_named("fixed", f.name);
    f.doc = VANDO_TRY(optional_string(o, "doc", context));
    f.aliases = VANDO_TRY(aliases(o, f.name, context));
    const JsonValue* size = o.find("size");
    if (!size) {
      return error(Kind::MissingAttribute, "missing attribute 'size' in {}", context);
    }
    std::optional<std::int64_t> n = size->as_int();
    // The range is checked before the cast to size_t. Zero is allowed, while 16.0 is refused
    // because it is floating point.
    if (!n || *n < 0 || *n > kMaxCount) {
      return error(Kind::InvalidAttribute,
                   "invalid size of {}: expected a non-negative integer, found {}", context,
                   size->description());
    }
    f.size = static_cast<std::size_t>(*n);
    std::string_view lt = logical_type_of(o);
    if (lt == "decimal") {
      // The size limits the precision: with 2 bytes, precision 4 makes a decimal, while 5 leaves a
      // plain fixed.
      if (std::optional<DecimalSchema> d = decimal_of(o, max_fixed_precision(f.size))) {
        // `f` is moved only once the decimal is known to be valid, because the fallback at the end
        // still needs it whole.
        d->fixed = std::move(f);
        return Schema(std::move(*d));
      }
    } else if (lt == "uuid" && f.size == 16) {
      // The size is part of the test, so "uuid" on 8 bytes stays a plain fixed. The fixed moves in
      // with its name, which was already entered by define().
      return Schema(UuidSchema{std::move(f)});
    } else if (lt == "duration" && f.size == 12) {
      return Schema(DurationSchema{std::move(f)});
    }
    return Schema(std::move(f));
  }

  // Full names defined so far.
  std::set<std::string, std::less<>> defined_;
};

}  // namespace

Result<Schema> parse_schema_value(const JsonValue& declaration) {
  // One parser serves the whole declaration and starts with no names, so a declaration can refer
  // only to types it defines itself.
  Parser parser;
  Schema schema = VANDO_TRY(parser.parse(declaration, "", 0));
  // Defaults are checked once the whole schema is known: a default may go through a reference
  // to a record that was still being parsed when the field was read (its own record, say).
  VANDO_TRY(check_defaults(schema, collect_named_types(schema)));
  // The table of definitions, which points into `schema`, was a temporary and is gone before the
  // schema is moved out.
  return schema;
}

Result<Schema> parse_schema(serde::Deserializer& d) {
  // The whole declaration is read before any of it is interpreted, so the order of keys in an
  // object does not matter: "fields" may come before "type". Repeated keys are refused by this
  // read, so a lookup by key has one answer.
  JsonValue declaration = VANDO_TRY(read_json_value(d));
  return parse_schema_value(declaration);
}

Result<Schema> parse_schema_json(std::string_view json) {
  // This is a view of the caller's text, not a copy. It is used only during the call below.
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size());
  return format::JsonBinaryFormat{}.with_deserialiser(
      bytes, [](serde::Deserializer& d) { return parse_schema(d); });
}

}  // namespace vando::avro

vando::Result<vando::avro::Schema> vando::serde::Deserialize<vando::avro::Schema>::deserialize(
    Deserializer& d) {
  // Takes any self-describing reader, so a schema can also be read as part of a larger value or
  // from a format other than JSON text.
  return avro::parse_schema(d);
}
